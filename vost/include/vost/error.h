// Error values of the vost storage engine. Every fallible call returns one of these inside
// std::expected; nothing throws across the library boundary. Display texts live in error.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <variant>

namespace vost {

// An operating-system I/O failure, shown as "strerror (os error N)", or an engine-made one
// (invalid data, unexpected end of file) shown by its text alone.
struct IoError {
    int os_code = 0;  // errno, 0 when the failure was not reported by the OS
    std::string text;

    static IoError from_errno(int err);
    static IoError invalid_data(std::string what);
    std::string message() const;
};

class StoreError {
  public:
    enum class Kind { Corrupted, ValueTooLarge, Io, PreviousIo, PoisonedLock };

    static StoreError corrupted(std::string text);
    static StoreError value_too_large(std::size_t length);
    static StoreError io(IoError err);
    static StoreError previous_io();
    static StoreError poisoned_lock(std::source_location where = std::source_location::current());

    Kind kind() const { return kind_; }
    // Corrupted: the text; Io: the I/O error's text; PoisonedLock: the location.
    const std::string& detail() const { return detail_; }
    std::size_t length() const { return length_; }
    const IoError& io_error() const { return io_; }
    std::string message() const;

    bool operator==(const StoreError& o) const { return message() == o.message(); }

  private:
    Kind kind_ = Kind::Corrupted;
    std::string detail_;
    std::size_t length_ = 0;
    IoError io_;
};

class TableError {
  public:
    enum class Kind {
        TypeMismatch,
        IsMultimap,
        IsNotMultimap,
        DefinitionChanged,
        DoesNotExist,
        AlreadyExists,
        AlreadyOpened,
        Storage
    };

    static TableError type_mismatch(std::string table, std::string key_type, std::string value_type);
    static TableError is_multimap(std::string table);
    static TableError is_not_multimap(std::string table);
    static TableError definition_changed(std::string type_name, std::optional<std::uint64_t> width,
                                         std::uint64_t alignment);
    static TableError does_not_exist(std::string table);
    static TableError already_exists(std::string table);
    static TableError already_opened(std::string table, std::source_location where);
    static TableError storage(StoreError err);

    Kind kind() const { return kind_; }
    const StoreError* store_error() const { return store_ ? &*store_ : nullptr; }
    std::string message() const;

  private:
    Kind kind_ = Kind::Storage;
    std::string name_, a_, b_;
    std::optional<std::uint64_t> width_;
    std::uint64_t alignment_ = 0;
    std::optional<StoreError> store_;
};

class TxStartError {
  public:
    enum class Kind { Storage, StillInUse };
    static TxStartError storage(StoreError err);
    static TxStartError still_in_use();
    Kind kind() const { return kind_; }
    const StoreError* store_error() const { return store_ ? &*store_ : nullptr; }
    std::string message() const;

  private:
    Kind kind_ = Kind::Storage;
    std::optional<StoreError> store_;
};

class OpenError {
  public:
    enum class Kind { DatabaseAlreadyOpen, RepairAborted, UpgradeRequired, Storage };
    static OpenError already_open();
    static OpenError repair_aborted();
    static OpenError upgrade_required(std::uint8_t found_version);
    static OpenError storage(StoreError err);

    Kind kind() const { return kind_; }
    std::uint8_t found_version() const { return version_; }
    const StoreError* store_error() const { return store_ ? &*store_ : nullptr; }
    std::string message() const;

  private:
    Kind kind_ = Kind::Storage;
    std::uint8_t version_ = 0;
    std::optional<StoreError> store_;
};

}  // namespace vost
