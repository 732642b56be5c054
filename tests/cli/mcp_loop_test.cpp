// The mcp subcommand as an agent host sees it: lines in on standard input, one compact reply
// line out per answered message, status 0 at the end of input. And serve's refusal of a bad address.
#include <gtest/gtest.h>

#include <algorithm>

#include "run_binary.h"

namespace halvenor::cli::testing {
namespace {

// Drives the built program with whole scripts of JSON-RPC input and compares standard output,
// standard error and exit status with what is expected. ping and pong build a matching request and
// reply, so most cases read as a list of requests beside the replies they must produce. A good
// ping after an odd line shows whether the loop went on, and one before it shows that earlier
// replies were already written. The fixture starts a new process for each input; the last test
// runs serve without it.
std::string ping(const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"; }
// The id is inserted as raw JSON text, so a string id must be passed with its quotes. Keys stand
// in sorted order because the output is compared as text, not as parsed JSON.
std::string pong(const std::string& id) {
    return R"({"id":)" + id +
           R"(,"jsonrpc":"2.0","result":{}})"
           "\n";
}

class McpLoop : public ::testing::Test {
  protected:
    // All input is handed over at once and then ends, so the loop finishes by itself. Calls within
    // one test share the same home directory.
    RunResult mcp(const std::string& input) {
        RunOptions o;
        o.stdin_bytes = input;
        return run_halvenor({"--memory-only", "--home", home.path(), "mcp"}, o);
    }
    TempDir home;
};

TEST_F(McpLoop, LineFraming) {
    struct Case {
        const char* what;
        std::string in, out;
    };
    // It has no id, which makes it a notification in JSON-RPC, so no reply line may appear for it.
    const std::string notification = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
    const std::vector<Case> cases = {
        {"empty input", "", ""},
        {"lf", ping("1") + "\n", pong("1")},
        {"crlf", ping("1") + "\r\n" + ping("2") + "\r\n", pong("1") + pong("2")},
        {"blank and white-space lines", "\n\r\n   \t \n" + ping("3") + "\n\n", pong("3")},
        {"surrounding white space", " \t" + ping("4") + " \r\n", pong("4")},
        {"final line without newline", ping("5") + "\n" + ping("6"), pong("5") + pong("6")},
        {"notification", notification + "\n" + ping("7") + "\n", pong("7")},
        {"only notifications", notification + "\n" + notification, ""},
        {"replies in line order", ping("\"a\"") + "\n" + ping("\"b\"") + "\n" + ping("\"c\"") + "\n",
         pong("\"a\"") + pong("\"b\"") + pong("\"c\"")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = mcp(c.in);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(McpLoop, RepliesAreCompactWithSortedKeysAtEveryLevel) {
    // The request has its keys unsorted on purpose: the reply must start with id all the same, and
    // inside it content precedes isError and text precedes type.
    auto r = mcp(R"({"method":"tools/call","id":7,"jsonrpc":"2.0","params":{"name":"kernel_info","arguments":{}}})"
                 "\n");
    EXPECT_EQ(r.status, 0);
    const std::string& line = r.out;
    ASSERT_TRUE(line.starts_with(R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":")")) << line;
    EXPECT_TRUE(line.ends_with(R"(","type":"text"}],"isError":false}})"
                               "\n"))
        << line;
    // A line break within the text value would have to be escaped, or the host would read one
    // reply as two lines.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

TEST_F(McpLoop, ParseErrorsAreAnsweredAndTheLoopGoesOn) {
    const std::string prefix = R"({"error":{"code":-32700,"message":"parse error: )";
    const std::string suffix = R"("},"id":null,"jsonrpc":"2.0"})"
                               "\n";
    struct Case {
        std::string line, position;
    };
    // Columns count from 1: "{" ends after column 1, so the error is at 2, and in "1 2" the stray
    // second value is at 3. An empty position leaves the place unchecked, as only the suffix is
    // compared.
    for (const auto& c : std::vector<Case>{
             {"{", " at line 1 column 2"}, {"1 2", " at line 1 column 3"}, {R"({"id":1} x)", ""}, {"not json", ""}}) {
        SCOPED_TRACE(c.line);
        auto r = mcp(c.line + "\n" + ping("9") + "\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // Without a newline in the output, npos + 1 wraps to 0, reply is empty and the prefix
        // check fails.
        const auto first_end = r.out.find('\n') + 1;
        const std::string reply = r.out.substr(0, first_end);
        EXPECT_TRUE(reply.starts_with(prefix)) << reply;
        EXPECT_TRUE(reply.ends_with(c.position + suffix)) << reply;
        EXPECT_EQ(reply.find('\r'), std::string::npos);
        EXPECT_EQ(r.out.substr(first_end), pong("9"));
    }
}

TEST_F(McpLoop, LinesLongerThanTheReadBuffer) {
    // The size counts only the x's; the quotes and the rest of the request add 41 bytes, so even
    // 8191 makes a line of 8232 bytes.
    for (std::size_t size : {8191u, 8192u, 8193u, 100000u}) {
        SCOPED_TRACE(size);
        const std::string id = "\"" + std::string(size, 'x') + "\"";
        auto r = mcp(ping("1") + "\n" + ping(id) + "\r\n" + ping("2"));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, pong("1") + pong(id) + pong("2"));
    }
}

TEST_F(McpLoop, InvalidUtf8EndsTheProgramAfterEarlierReplies) {
    // The index counts from the start of the bad line, not of the input: the quote, a and b take 0
    // to 2, so the bad byte is at 3. The second ping gets no reply.
    auto r = mcp(ping("1") + "\n\"ab\xff\"\n" + ping("2") + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, pong("1"));
    EXPECT_EQ(r.err, "halvenor: invalid utf-8 sequence of 1 bytes from index 3\n");

    // 0xe2 opens a three-byte sequence, but the input ends after two bytes, which gives the
    // "incomplete" message instead of the "invalid" one.
    r = mcp(ping("1") + "\n\"ab\xe2\x82");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, pong("1"));
    EXPECT_EQ(r.err, "halvenor: incomplete utf-8 byte sequence from index 3\n");
}

TEST(Serve, BadBindAddressFailsBeforeListening) {
    TempDir home;
    auto r = run_halvenor({"--memory-only", "--home", home.path(), "serve", "--bind", "not-an-address"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("halvenor: invalid argument: invalid bind address: ")) << r.err;
    // The message must not repeat the address it was given.
    EXPECT_EQ(r.err.find("not-an-address"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace halvenor::cli::testing
