#include "core/error.h"

#include <ostream>

#include "platform/os_error.h"

namespace halvenor {

std::string IoError::text() const { return code != 0 ? platform::os_error_text(code) : message; }

std::string JsonError::text() const {
    if (line < 1) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string HttpError::text() const { return url ? stage + " for url (" + *url + ")" : stage; }

const std::string& KernelError::message() const {
    static const std::string empty;
    const auto* m = std::get_if<std::string>(&payload_);
    return m ? *m : empty;
}

std::uint64_t KernelError::timeout_ms() const {
    const auto* ms = std::get_if<std::uint64_t>(&payload_);
    return ms ? *ms : 0;
}

std::string KernelError::text() const {
    switch (kind_) {
        case ErrorKind::NotFound:
            return "not found: " + message();
        case ErrorKind::PermissionDenied:
            return "permission denied: " + message();
        case ErrorKind::PathEscape:
            return "path escapes workspace: " + message();
        case ErrorKind::PolicyViolation:
            return "policy violation: " + message();
        case ErrorKind::Timeout:
            return "timeout after " + std::to_string(timeout_ms()) + " ms";
        case ErrorKind::FuelExhausted:
            return "fuel exhausted";
        case ErrorKind::LimitExceeded:
            return "limit exceeded: " + message();
        case ErrorKind::InvalidArgument:
            return "invalid argument: " + message();
        case ErrorKind::Conflict:
            return "conflict: " + message();
        case ErrorKind::Io:
            return std::get<IoError>(payload_).text();
        case ErrorKind::Json:
            return std::get<JsonError>(payload_).text();
        case ErrorKind::Http:
            return std::get<HttpError>(payload_).text();
        case ErrorKind::Wasm:
        case ErrorKind::Other:
            return message();
    }
    return message();
}

std::ostream& operator<<(std::ostream& out, const KernelError& e) { return out << e.text(); }

}  // namespace halvenor
