// Snapshot manifest files.
//
// Format (written): compact JSON, UTF-8, no BOM, nothing after the final "}":
//   {"meta":{"id":S,"name":S,"created_ms":N,"file_count":N,"total_bytes":N},"files":{P:{"hash":S,"size":N},...}}
// with files in ascending byte order of the path. Strings escape '"' and '\', control characters as
// \b \t \n \f \r or \u00xx; everything else (non-ASCII, "/") as its own bytes.
//
// Reader: strict. Members in any order; every field required ("missing field `x`"), none twice
// ("duplicate field `x`"), unknown members skipped; a record may be an array of its values in
// declaration order. Numbers are integers 0..2^64-1. Errors end with " at line L column C". A file
// path must be a workspace-relative path and a hash 64 lower-case hex characters, since a manifest
// on disk is untrusted: rollback writes where it says.
#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <optional>

#include "platform/confined.h"
#include "platform/utf8.h"
#include "vfs/workspace.h"

namespace halvenor::vfs {

namespace {

// Writes `raw` as a JSON string, quotes included. Invalid UTF-8 is repaired first so that the
// manifest stays valid UTF-8; such a string reads back in its repaired form, not as the bytes that
// were given.
void write_string(std::string& out, std::string_view raw) {
    // Most names need no escape: they go in whole.
    bool plain = true, ascii = true;
    for (char ch : raw) {
        const auto c = static_cast<unsigned char>(ch);
        plain &= c >= 0x20 && c != '"' && c != '\\';
        ascii &= c < 0x80;
    }
    // Bytes below 0x80 are valid UTF-8 by themselves, so the second scan is made just for strings
    // with a higher byte.
    if (plain && (ascii || platform::is_valid_utf8(raw))) {
        out.push_back('"');
        out += raw;
        out.push_back('"');
        return;
    }
    const std::string s = platform::is_valid_utf8(raw) ? std::string(raw) : platform::utf8_lossy(raw);
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    // Going byte by byte is enough: in UTF-8 each byte of a non-ASCII character is 0x80 or more,
    // so none can be mistaken for a quote, a backslash or a control character.
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0x0F]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

}  // namespace

// The size is an estimate, not a limit: longer paths just make the string grow.
ManifestWriter::ManifestWriter(std::size_t files) { out_.reserve(1024 + files * 100); }

// Appends one member of the files object. out_ holds members alone, without the braces around
// them, so that finish() and pieces() can put the head before them later. Neither order nor
// duplicates are checked here; the caller must pass paths in ascending byte order, each once.
void ManifestWriter::file(std::string_view path, std::string_view hash, std::uint64_t size) {
    if (!first_) out_.push_back(',');
    first_ = false;
    write_string(out_, path);
    out_ += ":{\"hash\":";
    write_string(out_, hash);
    out_ += ",\"size\":";
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so to_chars has room for
    // every size and its error code needs no check.
    char digits[24];
    out_.append(digits, std::to_chars(digits, digits + sizeof digits, size).ptr);
    out_.push_back('}');
}

namespace {

// Closes the files object, then the manifest.
constexpr std::string_view kManifestTail = "}}";

// What comes before the files: the meta, and the opening of the files' object.
std::string manifest_head(const SnapshotMeta& meta) {
    std::string head = "{\"meta\":{\"id\":";
    write_string(head, meta.id);
    head += ",\"name\":";
    write_string(head, meta.name);
    head += ",\"created_ms\":" + std::to_string(meta.created_ms);
    head += ",\"file_count\":" + std::to_string(meta.file_count);
    head += ",\"total_bytes\":" + std::to_string(meta.total_bytes);
    head += "},\"files\":{";
    return head;
}

}  // namespace

// The meta is given last, so counts and totals gathered while the files were written can go into
// it. With no files the result ends in "files":{}}. The call moves the text out, hence the && on
// the method: the writer is spent afterwards.
std::string ManifestWriter::finish(const SnapshotMeta& meta) && {
    out_ += kManifestTail;
    out_.insert(0, manifest_head(meta));  // within the room reserved, in place
    return std::move(out_);
}

// Gives the same text as finish(), but as a list of views to be written one after another, with
// the files spread over several writers. The views point into `head` and into the writers'
// buffers, so both must outlive the result and stay unchanged. The runs must already be in path
// order, since they are joined as they stand.
std::vector<std::string_view> ManifestWriter::pieces(const SnapshotMeta& meta, std::string& head,
                                                     const std::vector<ManifestWriter>& runs) {
    head = manifest_head(meta);
    std::vector<std::string_view> out{head};
    bool any = false;
    for (const auto& run : runs) {
        // A run without files adds neither text nor comma, for an extra comma would make the JSON
        // invalid. With a middle run empty, three runs give head, first run, ",", third run, tail.
        if (run.first_) continue;  // no file
        if (any) out.emplace_back(",");
        out.emplace_back(run.out_);
        any = true;
    }
    out.push_back(kManifestTail);
    return out;
}

// The map iterates in ascending byte order of its keys, which is the order the format asks for.
std::string SnapshotManifest::serialize() const {
    ManifestWriter writer(files.size());
    for (const auto& [path, f] : files) writer.file(path, f.hash, f.size);
    return std::move(writer).finish(meta);
}

// Keeps ASCII letters, digits and '-', and turns each other character into one '_', however many
// bytes it has: "v1.2 é" becomes "v1_2__". Different names can give the same result, as "a b" and
// "a.b" do, and an empty name stays empty.
std::string sanitize_snapshot_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const char c = name[i];
        const std::size_t n = platform::utf8_char_len(name, i);
        const bool keep =
            n == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
        out.push_back(keep ? c : '_');
        i += n;
    }
    return out;
}

namespace {

// A workspace-relative path in the form the scan records: components joined by "/", none empty,
// "." or "..", no NUL, not rooted.
bool is_manifest_path(std::string_view p) {
    if (p.empty() || p.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    // The bound is <= so that a trailing slash is seen: for "a/" the second turn starts at 2, the
    // size, finds an empty component and rejects the path. A leading slash gives an empty first
    // component in the same way. After the last component `start` is size + 1, which ends the
    // loop.
    while (start <= p.size()) {
        std::size_t end = p.find('/', start);
        if (end == std::string_view::npos) end = p.size();
        std::string_view c = p.substr(start, end - start);
        if (c.empty() || c == "." || c == "..") return false;
        start = end + 1;
    }
    return true;
}

// Carries a byte offset and not a line and column, so that the reader need not count lines while
// it parses; to_error() works them out if a failure is reported.
struct Failure {
    std::string message;
    std::size_t at;  // bytes consumed when the reader stopped
};

// Below this a files object is read in one pass.
constexpr std::size_t kRangedBytes = 256 * 1024;

// A recursive-descent reader over one view of the input. Its methods return nullopt on success and
// a Failure otherwise, which callers pass straight up. They share pos_: a method that reads a
// value starts at or before its first byte, with white space allowed, and leaves pos_ just after
// its last one.
class Reader {
  public:
    explicit Reader(std::string_view in, bool in_ranges = false) : in_(in), in_ranges_(in_ranges) {}

    std::optional<Failure> read_manifest(SnapshotManifest& m) {
        if (auto f = manifest(m)) return f;
        ws();
        // White space may follow the final brace, anything else is an error.
        if (pos_ < in_.size()) return Failure{"trailing characters", pos_ + 1};
        return std::nullopt;
    }

    // Walks the first `at` bytes again and counts them. The column is a count of bytes, not
    // characters, and starts at 0 after a newline, so an error on the first byte of a line is at
    // column 1.
    JsonError to_error(const Failure& f) const {
        std::uint64_t line = 1, col = 0;
        for (std::size_t i = 0; i < f.at && i < in_.size(); ++i) {
            if (in_[i] == '\n') {
                ++line;
                col = 0;
            } else {
                ++col;
            }
        }
        return JsonError{f.message, line, col};
    }

  private:
    using Opt = std::optional<Failure>;

    // For errors found after the byte in question was consumed, or at the end of the input.
    Failure here(std::string m) const { return {std::move(m), pos_}; }
    // For errors about the byte at pos_, not yet consumed: the 1 added puts the reported column on
    // that byte.
    Failure at_peek(std::string m) const { return {std::move(m), pos_ + 1}; }

    void ws() {
        while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
            ++pos_;
    }
    // The next non-white-space byte, or -1 at the end.
    int peek() {
        ws();
        return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1;
    }

    Opt expect_value_start(const char* eof_context) {
        if (peek() < 0) return here(std::string("EOF while parsing ") + eof_context);
        return std::nullopt;
    }

    // The "invalid type" description of the value about to be read; the value is not consumed.
    std::string unexpected_desc() {
        const int c = peek();
        const std::size_t save = pos_;
        std::string desc;
        if (c == '"') {
            std::string s;
            if (!string(s))
                desc = "string \"" + s + "\"";
            else
                desc = "string";
        } else if (c == '{') {
            desc = "map";
        } else if (c == '[') {
            desc = "sequence";
        } else if (c == 't') {
            desc = "boolean `true`";
        } else if (c == 'f') {
            desc = "boolean `false`";
        } else if (c == 'n') {
            desc = "null";
        } else {
            std::size_t end = pos_;
            while (end < in_.size() && std::string_view("+-0123456789.eE").find(in_[end]) != std::string_view::npos)
                ++end;
            std::string_view num = in_.substr(pos_, end - pos_);
            if (num.find_first_of(".eE") != std::string_view::npos)
                desc = "floating point `" + std::string(num) + "`";
            else
                desc = "integer `" + std::string(num) + "`";
        }
        pos_ = save;
        return desc;
    }

    // Builds the error for a value of the wrong kind. A byte that starts no JSON value gives
    // "expected value" instead. An object or array is named by its first byte alone and is not
    // read through.
    Opt invalid_type(const std::string& expected) {
        const int c = peek();
        const bool known =
            c == '"' || c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n' || c == '-' || (c >= '0' && c <= '9');
        if (!known) return at_peek("expected value");
        if (c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
            // The value must still be well formed for the type error to be the one reported.
            const std::size_t save = pos_;
            // A string cut off by the end of the input, say, is reported as that and not as a
            // wrong type.
            if (auto f = skip_value()) return f;
            pos_ = save;
        }
        return at_peek("invalid type: " + unexpected_desc() + ", expected " + expected);
    }

    // Compares byte by byte so that the error falls on the first one that differs: for "nulx" it
    // is the 'x'.
    Opt literal(std::string_view word) {
        for (char w : word) {
            if (pos_ >= in_.size()) return here("EOF while parsing a value");
            if (in_[pos_] != w) return at_peek("expected ident");
            ++pos_;
        }
        return std::nullopt;
    }

    Opt hex4(std::uint32_t& v) {
        v = 0;
        for (int i = 0; i < 4; ++i) {
            if (pos_ >= in_.size()) return here("EOF while parsing a string");
            const char c = in_[pos_++];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0) return here("invalid escape");
            v = v * 16 + static_cast<std::uint32_t>(d);
        }
        return std::nullopt;
    }

    // Reads a string starting at '"' (after white space).
    Opt string(std::string& out) {
        // Callers reuse their strings, and what was in them must not stay in front of the new
        // text.
        out.clear();
        ++pos_;  // '"'
        for (;;) {
            // The checks in this loop run per byte or run of bytes, so an unescaped newline or tab
            // in a string is an error, as JSON demands.
            if (pos_ >= in_.size()) return here("EOF while parsing a string");
            const auto c = static_cast<unsigned char>(in_[pos_]);
            if (c == '"') {
                ++pos_;
                return std::nullopt;
            }
            if (c < 0x20) {
                ++pos_;
                return here("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c == '\\') {
                ++pos_;
                if (pos_ >= in_.size()) return here("EOF while parsing a string");
                const char e = in_[pos_++];
                switch (e) {
                    case '"':
                        out.push_back('"');
                        break;
                    case '\\':
                        out.push_back('\\');
                        break;
                    case '/':
                        out.push_back('/');
                        break;
                    case 'b':
                        out.push_back('\b');
                        break;
                    case 'f':
                        out.push_back('\f');
                        break;
                    case 'n':
                        out.push_back('\n');
                        break;
                    case 'r':
                        out.push_back('\r');
                        break;
                    case 't':
                        out.push_back('\t');
                        break;
                    case 'u': {
                        std::uint32_t v;
                        if (auto f = hex4(v)) return f;
                        // A low half may not come first; it is valid just as the second of a pair.
                        if (v >= 0xDC00 && v <= 0xDFFF) return here("lone leading surrogate in hex escape");
                        if (v >= 0xD800 && v <= 0xDBFF) {
                            if (pos_ + 1 >= in_.size() || in_[pos_] != '\\' || in_[pos_ + 1] != 'u')
                                return here("unexpected end of hex escape");
                            pos_ += 2;
                            std::uint32_t lo;
                            if (auto f = hex4(lo)) return f;
                            if (lo < 0xDC00 || lo > 0xDFFF) return here("lone leading surrogate in hex escape");
                            v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
                        }
                        platform::append_utf8(out, v);
                        break;
                    }
                    default:
                        return here("invalid escape");
                }
                continue;
            }
            if (c < 0x80) {
                // A run of plain ASCII goes in whole.
                std::size_t end = pos_ + 1;
                while (end < in_.size()) {
                    const auto d = static_cast<unsigned char>(in_[end]);
                    if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
                    ++end;
                }
                out.append(in_.substr(pos_, end - pos_));
                pos_ = end;
                continue;
            }
            const std::size_t n = platform::utf8_char_len(in_, pos_);
            // The byte is 0x80 or more here, and a character made of such bytes is at least two
            // long, so a length of 1 marks invalid UTF-8. The reader refuses it, where the writer
            // repairs it.
            if (n == 1 && c >= 0x80) {
                ++pos_;
                return here("invalid unicode code point");
            }
            out.append(in_.substr(pos_, n));
            pos_ += n;
        }
    }

    // Reads a number by the JSON grammar and returns its text unconverted, with flags for the sign
    // and for a fraction or exponent. The caller must have seen a '-' or a digit at pos_, since
    // the first byte is read without a bounds check.
    Opt number_token(std::string_view& tok, bool& negative, bool& integral) {
        const std::size_t start = pos_;
        negative = false;
        integral = true;
        if (in_[pos_] == '-') {
            negative = true;
            ++pos_;
        }
        const auto digit = [&] { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
        if (!digit()) return pos_ >= in_.size() ? here("EOF while parsing a value") : at_peek("invalid number");
        // JSON allows no leading zero, so a '0' ends the integer part. For 01 the token is "0",
        // and the '1' left behind makes the caller fail when it looks for a comma or a closing
        // bracket.
        if (in_[pos_] == '0') {
            ++pos_;
        } else {
            while (digit()) ++pos_;
        }
        if (pos_ < in_.size() && in_[pos_] == '.') {
            integral = false;
            ++pos_;
            if (!digit()) return pos_ >= in_.size() ? here("EOF while parsing a value") : at_peek("invalid number");
            while (digit()) ++pos_;
        }
        if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
            integral = false;
            ++pos_;
            if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
            if (!digit()) return pos_ >= in_.size() ? here("EOF while parsing a value") : at_peek("invalid number");
            while (digit()) ++pos_;
        }
        tok = in_.substr(start, pos_ - start);
        return std::nullopt;
    }

    // Reads past a value of whatever kind and checks its syntax on the way, so an unknown member
    // must still be well formed. Arrays and objects recurse.
    Opt skip_value(int depth = 0) {
        // Bounds the stack that deeply nested input can use. The value itself is at depth 0, and
        // each array or object around an inner value adds 1.
        if (depth > 128) return here("recursion limit exceeded");
        const int c = peek();
        if (c < 0) return here("EOF while parsing a value");
        if (c == '"') {
            std::string s;
            return string(s);
        }
        if (c == 't') return literal("true");
        if (c == 'f') return literal("false");
        if (c == 'n') return literal("null");
        if (c == '-' || (c >= '0' && c <= '9')) {
            std::string_view tok;
            bool neg, integral;
            return number_token(tok, neg, integral);
        }
        if (c == '[') {
            ++pos_;
            if (peek() == ']') {
                ++pos_;
                return std::nullopt;
            }
            for (;;) {
                if (auto f = skip_value(depth + 1)) return f;
                const int d = peek();
                if (d < 0) return here("EOF while parsing a list");
                ++pos_;
                if (d == ']') return std::nullopt;
                if (d != ',') return here("expected `,` or `]`");
                // Without this check the next turn would report "expected value" for [1,]. In
                // objects key_then_colon() does the same for a '}'.
                if (peek() == ']') return at_peek("trailing comma");
            }
        }
        if (c == '{') {
            ++pos_;
            if (peek() == '}') {
                ++pos_;
                return std::nullopt;
            }
            for (;;) {
                std::string key;
                if (auto f = key_then_colon(key)) return f;
                if (auto f = skip_value(depth + 1)) return f;
                const int d = peek();
                if (d < 0) return here("EOF while parsing an object");
                ++pos_;
                if (d == '}') return std::nullopt;
                if (d != ',') return here("expected `,` or `}`");
            }
        }
        return at_peek("expected value");
    }

    // Reads a key and the colon after it. Callers deal with an empty object beforehand, so a '}'
    // in place of a key means that a comma came before it.
    Opt key_then_colon(std::string& key) {
        const int c = peek();
        if (c < 0) return here("EOF while parsing an object");
        if (c != '"') return at_peek(c == '}' ? "trailing comma" : "key must be a string");
        if (auto f = string(key)) return f;
        // Noted before the colon is read: record() places a duplicate-field error at the end of
        // the key, and by then pos_ has moved on.
        key_end_ = pos_;
        const int d = peek();
        if (d < 0) return here("EOF while parsing an object");
        if (d != ':') return at_peek("expected `:`");
        ++pos_;
        return std::nullopt;
    }

    // Takes plain integers alone: 1.0, 1e3 and -0 are refused, though each has a whole value. The
    // first two are type errors and the last a value error, and they are placed at the first byte
    // of the number.
    Opt u64(std::uint64_t& v) {
        const int c = peek();
        if (c < 0) return here("EOF while parsing a value");
        if (!(c == '-' || (c >= '0' && c <= '9'))) return invalid_type("u64");
        const std::size_t start = pos_;
        std::string_view tok;
        bool neg, integral;
        if (auto f = number_token(tok, neg, integral)) return f;
        if (!integral)
            return Failure{"invalid type: floating point `" + std::string(tok) + "`, expected u64", start + 1};
        if (neg) return Failure{"invalid value: integer `" + std::string(tok) + "`, expected u64", start + 1};
        auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
        // A well-formed integer fails here when it is too large, from 18446744073709551616 on.
        if (ec != std::errc() || p != tok.data() + tok.size()) return here("number out of range");
        return std::nullopt;
    }

    Opt str(std::string& out) {
        const int c = peek();
        if (c < 0) return here("EOF while parsing a value");
        if (c != '"') return invalid_type("a string");
        return string(out);
    }

    // Reads one record given as an object or an array. `fields` names the fields in order; `read`
    // reads field i. `name` is the record's type name.
    template <class ReadField>
    Opt record(const char* name, std::initializer_list<const char*> fields, ReadField read) {
        const int c = peek();
        if (c < 0) return here("EOF while parsing a value");
        const std::string expected = std::string("struct ") + name;
        const std::size_t n = fields.size();
        if (c == '[') {
            ++pos_;
            for (std::size_t i = 0; i < n; ++i) {
                if (i > 0) {
                    const int d = peek();
                    // The array ended early. For a file record, ["x"] would fail on its hash
                    // first, while an array with just a valid hash gives "invalid length 1,
                    // expected struct SnapshotFile with 2 elements".
                    if (d == ']') return at_peek(invalid_len(i, expected, n));
                    if (d < 0) return here("EOF while parsing a list");
                    if (d != ',') return at_peek("expected `,` or `]`");
                    ++pos_;
                }
                if (peek() == ']') return at_peek(invalid_len(i, expected, n));
                if (auto f = read(i)) return f;
            }
            const int d = peek();
            if (d < 0) return here("EOF while parsing a list");
            // An array with more values than fields stops at the extra comma; unlike an unknown
            // member, an extra value is not skipped.
            if (d != ']') return at_peek("trailing characters");
            ++pos_;
            return std::nullopt;
        }
        if (c != '{') return invalid_type(expected);
        ++pos_;
        std::vector<bool> seen(n, false);
        if (peek() == '}') {
            ++pos_;
        } else {
            for (;;) {
                std::string key;
                if (auto f = key_then_colon(key)) return f;
                // n stands for "no such field", since valid indexes end at n - 1.
                std::size_t idx = n;
                std::size_t i = 0;
                for (const char* fname : fields) {
                    if (key == fname) idx = i;
                    ++i;
                }
                if (idx == n) {
                    if (auto f = skip_value()) return f;
                } else {
                    // Checked before the value is read, so a second value never overwrites the
                    // first. Unknown members are not tracked and may repeat.
                    if (seen[idx]) return Failure{"duplicate field `" + key + "`", key_end_};
                    seen[idx] = true;
                    if (auto f = read(idx)) return f;
                }
                const int d = peek();
                if (d < 0) return here("EOF while parsing an object");
                ++pos_;
                if (d == '}') break;
                if (d != ',') return here("expected `,` or `}`");
            }
        }
        std::size_t i = 0;
        for (const char* fname : fields) {
            // Looked for after the closing brace, when the members have been seen in whatever
            // order they came. The first missing field in declaration order is the one reported.
            if (!seen[i]) return here(std::string("missing field `") + fname + "`");
            ++i;
        }
        return std::nullopt;
    }

    static std::string invalid_len(std::size_t got, const std::string& expected, std::size_t n) {
        return "invalid length " + std::to_string(got) + ", expected " + expected + " with " + std::to_string(n) +
               " elements";
    }

    Opt meta(SnapshotMeta& m) {
        // The cases below go by position in this list, so the two must be changed together. The
        // order is also that of the values when the meta is given as an array.
        return record("SnapshotMeta", {"id", "name", "created_ms", "file_count", "total_bytes"},
                      [&](std::size_t i) -> Opt {
                          switch (i) {
                              case 0:
                                  return str(m.id);
                              case 1:
                                  return str(m.name);
                              case 2:
                                  return u64(m.created_ms);
                              case 3:
                                  return u64(m.file_count);
                              default:
                                  return u64(m.total_bytes);
                          }
                      });
    }

    // The record exactly as serialize writes it, {"hash":"<64 hex>","size":N}; nullopt when the
    // text differs in any way, and the general reader takes it.
    bool written_form_file(SnapshotFile& f) {
        constexpr std::string_view head = "{\"hash\":\"", mid = "\",\"size\":";
        ws();
        std::string_view rest = in_.substr(pos_);
        // The 2 is for at least one digit and the closing brace. With this length checked, the
        // substr calls and the read of *first below stay inside the input.
        if (!rest.starts_with(head) || rest.size() < head.size() + 64 + mid.size() + 2) return false;
        const std::string_view hash = rest.substr(head.size(), 64);
        if (!is_content_hash(hash) || rest.substr(head.size() + 64, mid.size()) != mid) return false;
        const char* first = rest.data() + head.size() + 64 + mid.size();
        const char* last = rest.data() + rest.size();
        // A '0' must be the whole number. from_chars would take 01 as 1, so such text is left to
        // the general reader, which refuses it.
        if (*first == '0' && first + 1 < last && *(first + 1) != '}') return false;
        std::uint64_t size = 0;
        auto [ptr, ec] = std::from_chars(first, last, size);
        // Overflow, a minus sign or a space before the brace also ends the attempt. pos_ has moved
        // past white space at most, so the general reader starts at the same value and gives the
        // proper result or error.
        if (ec != std::errc() || ptr == first || ptr == last || *ptr != '}') return false;
        f.hash.assign(hash);
        f.size = size;
        pos_ = static_cast<std::size_t>(ptr - in_.data()) + 1;
        return true;
    }

    Opt file(SnapshotFile& f) {
        if (written_form_file(f)) return std::nullopt;
        return record("SnapshotFile", {"hash", "size"}, [&](std::size_t i) -> Opt {
            if (i == 1) return u64(f.size);
            const std::size_t start = pos_;
            if (auto e = str(f.hash)) return e;
            (void)start;
            // Checked after the string is decoded, so the position is just after its closing
            // quote.
            if (!is_content_hash(f.hash)) return here("invalid content hash `" + f.hash + "`");
            return std::nullopt;
        });
    }

    Opt files(std::map<std::string, SnapshotFile>& out) {
        const int c = peek();
        if (c < 0) return here("EOF while parsing a value");
        if (c != '{') return invalid_type("a map");
        ++pos_;
        if (peek() == '}') {
            ++pos_;
            return std::nullopt;
        }
        // A false result leaves pos_ and `out` as they were, so the loop below starts from the
        // first key as though nothing had been tried.
        if (in_ranges_ && in_.size() - pos_ >= kRangedBytes && files_in_ranges(out)) return std::nullopt;
        // Starts as if a comma had just been read, since the first key is next and the empty
        // object was dealt with above.
        for (int after = ','; after != '}';)
            if (auto f = file_member(out, after)) return f;
        return std::nullopt;
    }

    // One member of the files object into `out`, and the `,` or `}` after it (read past) in `after`.
    Opt file_member(std::map<std::string, SnapshotFile>& out, int& after) {
        std::string path;
        if (auto f = key_then_colon(path)) return f;
        if (!is_manifest_path(path)) return here("invalid workspace path `" + path + "`");
        SnapshotFile sf;
        if (auto f = file(sf)) return f;
        // The hint makes insertion cheap while paths arrive in ascending order; another order
        // costs more time but gives the same map. A path given twice is no error, unlike a field:
        // the later record replaces the earlier one.
        out.insert_or_assign(out.end(), std::move(path), std::move(sf));  // in order, as written
        after = peek();
        if (after < 0) return here("EOF while parsing an object");
        ++pos_;
        if (after != '}' && after != ',') return here("expected `,` or `}`");
        return std::nullopt;
    }

    // A large files object is read in a few ranges on threads, each from a point that looks like
    // the start of a key ("},\"" before it). A range ends where it reads the comma that leads to
    // the next range's start; when every range ends exactly there (and the last at the object's
    // end), the ranges follow one another as one reading would, and give what it gives. Anything
    // else (an error, a point that was not a key's start) leaves `out` empty and returns false, and
    // the reading in one pass, with its errors, takes over from the object's first key.
    bool files_in_ranges(std::map<std::string, SnapshotFile>& out) {
        constexpr std::size_t kRanges = 4;
        std::vector<std::size_t> starts{pos_};
        for (std::size_t k = 1; k < kRanges; ++k) {
            // Splits the remaining bytes evenly. With pos_ at 1000 and 401000 bytes of input, the
            // searches begin at 101000, 201000 and 301000.
            const std::size_t target = pos_ + (in_.size() - pos_) * k / kRanges;
            // Begins past the last start, so the starts strictly ascend even when one record
            // reaches over a target. The match can be wrong: in a path that ends in "},", the
            // closing quote looks like the start of a key.
            const std::size_t at = in_.find("},\"", std::max(target, starts.back() + 1));
            if (at == std::string_view::npos) break;
            // Steps over "}," to the quote of the key, which is where a range that ends just after
            // that comma will have its pos_.
            starts.push_back(at + 2);
        }
        // A single range would gain nothing over the ordinary loop.
        if (starts.size() < 2) return false;
        struct Range {
            std::map<std::string, SnapshotFile> files;
            std::size_t end = 0;
            // Stays false when a range returns on an error, so failure needs no other signal
            // between the threads.
            bool whole = false;
        };
        std::vector<Range> ranges(starts.size());
        // The threads share the input and `starts`, which they just read. Each task has its own
        // Reader and writes to its own element of `ranges`, so no lock is needed.
        platform::parallel_for(ranges.size(), static_cast<unsigned>(ranges.size()), [&](unsigned, std::size_t k) {
            Reader r(in_);
            r.pos_ = starts[k];
            const bool last = k + 1 == starts.size();
            Range& range = ranges[k];
            for (int after;;) {
                if (r.file_member(range.files, after)) return;
                if (after == '}') {
                    // If the object closes in a range that is not the last, the later starts lie
                    // outside it, and the split is rejected.
                    range.whole = last;
                    range.end = r.pos_;
                    return;
                }
                if (!last && r.pos_ >= starts[k + 1]) {
                    // Landing exactly on the next start proves that it was a real key of this
                    // object. Passing it means that the start lay inside a member, and the split
                    // is rejected.
                    range.whole = r.pos_ == starts[k + 1];
                    return;
                }
            }
        });
        // Checked for every range before the first node is moved, which is what keeps `out`
        // untouched on failure.
        for (const Range& range : ranges)
            if (!range.whole) return false;
        // A path given twice keeps its last record, as in one reading.
        for (Range& range : ranges)
            while (!range.files.empty()) {
                // Moves the map node itself, so neither path nor record is copied.
                auto node = range.files.extract(range.files.begin());
                // In a manifest with ascending paths each node goes straight to the end. The
                // ranges are taken in file order, so on an equal key the node at hand is the later
                // one and its record wins.
                if (out.empty() || std::prev(out.end())->first < node.key()) {
                    out.insert(out.end(), std::move(node));
                } else if (auto placed = out.insert(std::move(node)); !placed.inserted) {
                    placed.position->second = std::move(placed.node.mapped());
                }
            }
        // Set on success alone, to just after the closing brace of the files object, where the
        // manifest's record() reads on.
        pos_ = ranges.back().end;
        return true;
    }

    Opt manifest(SnapshotManifest& m) {
        // The outermost record; its callback reads the meta or the files, in the order the text
        // has them.
        return record("SnapshotManifest", {"meta", "files"}, [&](std::size_t i) -> Opt {
            if (i == 0) return meta(m.meta);
            m.files.clear();
            return files(m.files);
        });
    }

    // A view, not a copy: the bytes must stay alive while the Reader and the range readers made
    // from it are in use.
    std::string_view in_;
    bool in_ranges_ = false;
    std::size_t pos_ = 0;
    std::size_t key_end_ = 0;  // just after the last object key read
};

Result<SnapshotManifest> read_manifest_bytes(std::string_view bytes, bool in_ranges) {
    SnapshotManifest m;
    Reader reader(bytes, in_ranges);
    // The line and column are worked out by the same reader, which still has the input. The partly
    // filled manifest is dropped, so a caller gets a complete one or an error.
    if (auto f = reader.read_manifest(m)) return fail(KernelError::json(reader.to_error(*f)));
    return m;
}

}  // namespace

// Lets a files object of 256 KiB or more be read on several threads. The result and the errors are
// those of deserialize_in_one_pass(), because a split that does not fit falls back to the single
// reading.
Result<SnapshotManifest> SnapshotManifest::deserialize(std::string_view bytes) { return read_manifest_bytes(bytes, true); }

// Keeps the whole reading on the calling thread, whatever the size.
Result<SnapshotManifest> SnapshotManifest::deserialize_in_one_pass(std::string_view bytes) {
    return read_manifest_bytes(bytes, false);
}

}  // namespace halvenor::vfs
