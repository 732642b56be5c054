#pragma once
// KernelError: the one error type of every kernel operation, tool and subcommand. Its text
// (text(), or operator<<) is the only way an error becomes words for users, agents and task records.
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace halvenor {

enum class ErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    PathEscape,
    PolicyViolation,
    Timeout,
    FuelExhausted,
    LimitExceeded,
    InvalidArgument,
    Conflict,
    Io,
    Json,
    Http,
    Wasm,
    Other,
};

// A platform input/output failure: an OS error code, or a description when there is none.
struct IoError {
    int code = 0;  // errno; 0 when the failure has no OS code
    std::string message;

    static IoError from_errno(int code) { return {code, {}}; }
    static IoError other(std::string message) { return {0, std::move(message)}; }
    std::string text() const;
};

// A failure of the JSON reader or writer; line 0 means the failure has no position.
struct JsonError {
    std::string message;
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    std::string text() const;
};

// A failure of the HTTP client: the failing stage, and the request's URL when there is one.
// Whoever builds it passes a URL without credentials.
struct HttpError {
    std::string stage;
    std::optional<std::string> url;
    std::string text() const;
};

class KernelError {
  public:
    static KernelError not_found(std::string m) { return {ErrorKind::NotFound, std::move(m)}; }
    static KernelError permission_denied(std::string m) { return {ErrorKind::PermissionDenied, std::move(m)}; }
    static KernelError path_escape(std::string m) { return {ErrorKind::PathEscape, std::move(m)}; }
    static KernelError policy_violation(std::string m) { return {ErrorKind::PolicyViolation, std::move(m)}; }
    static KernelError timeout(std::uint64_t ms) { return {ErrorKind::Timeout, ms}; }
    static KernelError fuel_exhausted() { return {ErrorKind::FuelExhausted, std::monostate{}}; }
    static KernelError limit_exceeded(std::string m) { return {ErrorKind::LimitExceeded, std::move(m)}; }
    static KernelError invalid_argument(std::string m) { return {ErrorKind::InvalidArgument, std::move(m)}; }
    static KernelError conflict(std::string m) { return {ErrorKind::Conflict, std::move(m)}; }
    static KernelError io(IoError e) { return {ErrorKind::Io, std::move(e)}; }
    static KernelError io_errno(int code) { return io(IoError::from_errno(code)); }
    static KernelError json(JsonError e) { return {ErrorKind::Json, std::move(e)}; }
    static KernelError http(HttpError e) { return {ErrorKind::Http, std::move(e)}; }
    static KernelError wasm(std::string m) { return {ErrorKind::Wasm, std::move(m)}; }
    static KernelError other(std::string m) { return {ErrorKind::Other, std::move(m)}; }

    ErrorKind kind() const { return kind_; }
    // The message of a message-carrying variant; empty for the others.
    const std::string& message() const;
    // The Timeout payload; 0 for the others.
    std::uint64_t timeout_ms() const;
    const IoError* io_error() const { return std::get_if<IoError>(&payload_); }

    std::string text() const;
    friend std::ostream& operator<<(std::ostream& out, const KernelError& e);
    friend bool operator==(const KernelError& a, const KernelError& b) {
        return a.text() == b.text() && a.kind_ == b.kind_;
    }

  private:
    using Payload = std::variant<std::monostate, std::string, std::uint64_t, IoError, JsonError, HttpError>;
    KernelError(ErrorKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    ErrorKind kind_;
    Payload payload_;
};

template <class T>
using Result = std::expected<T, KernelError>;

// Shorthand for returning an error from a function whose type is Result<T>.
inline std::unexpected<KernelError> fail(KernelError e) { return std::unexpected(std::move(e)); }

// Error propagation: `HALVENOR_TRY(auto x, f());` ends the function with f's error when it failed,
// and otherwise declares x with its value. HALVENOR_CO_TRY does the same in a coroutine.
#define HALVENOR_TRY(decl, ...) HALVENOR_TRY_AS_(return, HALVENOR_TRY_NAME_(__LINE__), decl, __VA_ARGS__)
#define HALVENOR_CO_TRY(decl, ...) HALVENOR_TRY_AS_(co_return, HALVENOR_TRY_NAME_(__LINE__), decl, __VA_ARGS__)

#define HALVENOR_TRY_NAME_(line) HALVENOR_TRY_JOIN_(halvenor_try_, line)
#define HALVENOR_TRY_JOIN_(a, b) a##b
#define HALVENOR_TRY_AS_(ret, tmp, decl, ...)                    \
    auto tmp = (__VA_ARGS__);                                    \
    if (!tmp) ret ::halvenor::fail(std::move(tmp).error());      \
    decl = std::move(*tmp)

}  // namespace halvenor
