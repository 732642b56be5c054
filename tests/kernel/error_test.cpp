#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <sstream>

namespace halvenor {
namespace {

struct TextCase {
    KernelError error;
    std::string text;
};

TEST(KernelError, TextOfEveryVariant) {
    const TextCase cases[] = {
        {KernelError::not_found("session x"), "not found: session x"},
        {KernelError::not_found(""), "not found: "},
        {KernelError::permission_denied("p"), "permission denied: p"},
        {KernelError::path_escape("../a"), "path escapes workspace: ../a"},
        {KernelError::policy_violation("v"), "policy violation: v"},
        {KernelError::timeout(0), "timeout after 0 ms"},
        {KernelError::timeout(std::numeric_limits<std::uint64_t>::max()), "timeout after 18446744073709551615 ms"},
        {KernelError::fuel_exhausted(), "fuel exhausted"},
        {KernelError::limit_exceeded("l"), "limit exceeded: l"},
        {KernelError::invalid_argument("i"), "invalid argument: i"},
        {KernelError::conflict("c"), "conflict: c"},
        {KernelError::io_errno(ENOENT), "No such file or directory (os error 2)"},
        {KernelError::io(IoError::other("stream closed")), "stream closed"},
        {KernelError::json({"expected value", 0, 0}), "expected value"},
        {KernelError::json({"expected value", 3, 14}), "expected value at line 3 column 14"},
        {KernelError::http({"error sending request", "http://h/"}), "error sending request for url (http://h/)"},
        {KernelError::http({"builder error", std::nullopt}), "builder error"},
        {KernelError::wasm(""), ""},
        {KernelError::other("say \"hi\"\nthere"), "say \"hi\"\nthere"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(KernelError, StreamsItsTextAndKeepsItsKind) {
    auto e = KernelError::timeout(42);
    std::ostringstream out;
    out << e;
    EXPECT_EQ(out.str(), "timeout after 42 ms");
    EXPECT_EQ(e.kind(), ErrorKind::Timeout);
    EXPECT_EQ(e.timeout_ms(), 42u);
    EXPECT_EQ(KernelError::other("x").kind(), ErrorKind::Other);
}

}  // namespace
}  // namespace halvenor
