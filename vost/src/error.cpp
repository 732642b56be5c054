/*
 * Builds the library's error values and turns them into text. Each named constructor sets a kind
 * and the fields that the message for that kind reads, so the two must be changed together.
 * Storage failures travel inside table, transaction and open errors as a nested StoreError, whose
 * text is passed on unchanged. Broken invariants do not become values: they print a line and end
 * the process.
 */
#include "error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vost {

namespace {
// Used here for the message text only; changing it does not change which values are accepted.
constexpr std::uint64_t kMaxValueGiB = 3;

// Gives file:line:column, for example "app.cpp:12:5".
std::string location_text(const std::source_location& w) {
    return std::string(w.file_name()) + ":" + std::to_string(w.line()) + ":" + std::to_string(w.column());
}
}  // namespace

// std::abort runs no destructors, so an open DbHandle makes no closing commit and the file stays
// as it was last written.
void program_fault(const char* what, std::source_location where) {
    std::fprintf(stderr, "vost: internal invariant broken: %s (%s)\n", what, location_text(where).c_str());
    std::abort();
}

IoError IoError::from_errno(int err) {
    // strerror may return a buffer that later calls reuse, so its text is copied into a string at
    // once. Error 2 on Linux reads "No such file or directory (os error 2)".
    return IoError{err, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"};
}
// Code 0 marks a failure found in the data rather than reported by the operating system.
IoError IoError::invalid_data(std::string what) { return IoError{0, std::move(what)}; }
std::string IoError::message() const { return text; }

StoreError StoreError::corrupted(std::string text) {
    StoreError e;
    e.kind_ = Kind::Corrupted;
    e.detail_ = std::move(text);
    return e;
}
// Keeps just the length; the text is put together in message().
StoreError StoreError::value_too_large(std::size_t length) {
    StoreError e;
    e.kind_ = Kind::ValueTooLarge;
    e.length_ = length;
    return e;
}
StoreError StoreError::io(IoError err) {
    StoreError e;
    e.kind_ = Kind::Io;
    // The text has to be taken before the next line moves err away.
    e.detail_ = err.message();
    e.io_ = std::move(err);
    return e;
}
// Carries no detail of the first failure. DbHandle::begin_write returns it once the file has had
// an I/O failure.
StoreError StoreError::previous_io() {
    StoreError e;
    e.kind_ = Kind::PreviousIo;
    return e;
}
StoreError StoreError::poisoned_lock(std::source_location where) {
    StoreError e;
    e.kind_ = Kind::PoisonedLock;
    e.detail_ = location_text(where);
    return e;
}

std::string StoreError::message() const {
    switch (kind_) {
        case Kind::Corrupted:
            return "DB corrupted: " + detail_;
        case Kind::ValueTooLarge:
            // The length is in bytes and the limit in GiB: 3 GiB is 3221225472 bytes, so a length
            // of 4000000000 is reported against "3GiB".
            return "The value (length=" + std::to_string(length_) + ") being inserted exceeds the maximum of " +
                   std::to_string(kMaxValueGiB) + "GiB";
        case Kind::Io:
            return "I/O error: " + detail_;
        case Kind::PreviousIo:
            return "Previous I/O error occurred. Please close and re-open the database.";
        case Kind::PoisonedLock:
            return "Poisoned internal lock: " + detail_;
    }
    // Reached only if kind_ holds none of the listed values. With no default case, compilers can
    // warn when a new kind lacks its text.
    return {};
}

// Here a_ and b_ hold the key and value type names; already_opened uses a_ for a source location
// instead, so their meaning depends on the kind.
TableError TableError::type_mismatch(std::string table, std::string key_type, std::string value_type) {
    TableError e;
    e.kind_ = Kind::TypeMismatch;
    e.name_ = std::move(table);
    e.a_ = std::move(key_type);
    e.b_ = std::move(value_type);
    return e;
}
TableError TableError::is_multimap(std::string table) {
    TableError e;
    e.kind_ = Kind::IsMultimap;
    e.name_ = std::move(table);
    return e;
}
TableError TableError::is_not_multimap(std::string table) {
    TableError e;
    e.kind_ = Kind::IsNotMultimap;
    e.name_ = std::move(table);
    return e;
}
// name_ holds a type name here, not a table name as in the other kinds.
TableError TableError::definition_changed(std::string type_name, std::optional<std::uint64_t> width,
                                          std::uint64_t alignment) {
    TableError e;
    e.kind_ = Kind::DefinitionChanged;
    e.name_ = std::move(type_name);
    e.width_ = width;
    e.alignment_ = alignment;
    return e;
}
TableError TableError::does_not_exist(std::string table) {
    TableError e;
    e.kind_ = Kind::DoesNotExist;
    e.name_ = std::move(table);
    return e;
}
TableError TableError::already_exists(std::string table) {
    TableError e;
    e.kind_ = Kind::AlreadyExists;
    e.name_ = std::move(table);
    return e;
}
TableError TableError::already_opened(std::string table, std::source_location where) {
    TableError e;
    e.kind_ = Kind::AlreadyOpened;
    e.name_ = std::move(table);
    // The place is stored as text, ready for the message, where it tells the user which open call
    // still holds the table.
    e.a_ = location_text(where);
    return e;
}
TableError TableError::storage(StoreError err) {
    TableError e;
    e.kind_ = Kind::Storage;
    e.store_ = std::move(err);
    return e;
}

std::string TableError::message() const {
    switch (kind_) {
        case Kind::TypeMismatch:
            return name_ + " is of type Table<" + a_ + ", " + b_ + ">";
        case Kind::IsMultimap:
            return name_ + " is a multimap table";
        case Kind::IsNotMultimap:
            return name_ + " is not a multimap table";
        case Kind::DefinitionChanged:
            // An absent width prints as None. A width of 8 with alignment 1 gives "(width=Some(8),
            // alignment=1)".
            return "Current definition of " + name_ + " does not match stored definition (width=" +
                   (width_ ? "Some(" + std::to_string(*width_) + ")" : std::string("None")) +
                   ", alignment=" + std::to_string(alignment_) + ")";
        case Kind::DoesNotExist:
            return "Table '" + name_ + "' does not exist";
        case Kind::AlreadyExists:
            return "Table '" + name_ + "' already exists";
        case Kind::AlreadyOpened:
            return "Table '" + name_ + "' already opened at: " + a_;
        case Kind::Storage:
            // store_ is filled in by storage() alone, so it may be dereferenced for this kind and
            // no other.
            return store_->message();
    }
    return {};
}

TxStartError TxStartError::storage(StoreError err) {
    TxStartError e;
    e.kind_ = Kind::Storage;
    e.store_ = std::move(err);
    return e;
}
TxStartError TxStartError::still_in_use() {
    TxStartError e;
    e.kind_ = Kind::StillInUse;
    return e;
}
std::string TxStartError::message() const {
    // Any kind other than Storage gets the fixed text, so a third kind would need its own branch
    // here.
    return kind_ == Kind::Storage ? store_->message() : std::string("Transaction still in use");
}

OpenError OpenError::already_open() {
    OpenError e;
    e.kind_ = Kind::DatabaseAlreadyOpen;
    return e;
}
OpenError OpenError::repair_aborted() {
    OpenError e;
    e.kind_ = Kind::RepairAborted;
    return e;
}
OpenError OpenError::upgrade_required(std::uint8_t found_version) {
    OpenError e;
    e.kind_ = Kind::UpgradeRequired;
    e.version_ = found_version;
    return e;
}
// Most failures of DbHandle::open arrive here through open_fail, so their text is that of the
// inner StoreError.
OpenError OpenError::storage(StoreError err) {
    OpenError e;
    e.kind_ = Kind::Storage;
    e.store_ = std::move(err);
    return e;
}
std::string OpenError::message() const {
    switch (kind_) {
        case Kind::DatabaseAlreadyOpen:
            // The public headers quote this text word for word, so change them together.
            return "Database already open. Cannot acquire lock.";
        case Kind::RepairAborted:
            return "Database repair aborted.";
        case Kind::UpgradeRequired:
            // to_string widens the 8-bit version to an integer, so version 1 prints as the digit 1
            // and not as a control character.
            return "Manual upgrade required. Expected file format version 2, but file is version " +
                   std::to_string(version_);
        case Kind::Storage:
            return store_->message();
    }
    return {};
}

}  // namespace vost
