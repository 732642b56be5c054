#include <gtest/gtest.h>

#include "wasm/engine.h"

namespace halvenor::wasm::engine {
namespace {

// The stepping reaches into wabt's private interpreter loop; this fails loudly after an engine
// upgrade that changes the version or how instructions are counted.
TEST(Engine, SteppingMatchesTheEngineItWasBuiltFor) {
    std::string why;
    EXPECT_TRUE(stepping_self_check(&why)) << why;
    EXPECT_STREQ(engine_version(), "1.0.32");
}

TEST(Engine, CompileErrorsCarryTheEngineMessage) {
    const std::string bad = "(module (func (result i32) i64.const 1))";
    auto c = compile_text(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size());
    EXPECT_EQ(c.module, nullptr);
    EXPECT_NE(c.error.find("type mismatch"), std::string::npos) << c.error;

    const std::uint8_t truncated[] = {0x00, 0x61, 0x73, 0x6d, 0x01};
    auto b = compile_binary(truncated, sizeof truncated);
    EXPECT_EQ(b.module, nullptr);
    EXPECT_FALSE(b.error.empty());
}

}  // namespace
}  // namespace halvenor::wasm::engine
