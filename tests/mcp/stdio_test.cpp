// The standard-input loop over real file descriptors: lines in, reply lines out.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <sstream>

#include "support/mcp_fixture.h"

namespace halvenor::testing {
namespace {

// Runs serve_stream between two ordinary files in the test's directory. The whole input is written
// beforehand, so the loop meets the end of its input right after the last byte and block_on
// returns.
class StdioTest : public McpTest {
  protected:
    struct Run {
        Result<void> result;
        std::string output;
    };

    Run run(const std::string& input) {
        const auto in_path = dir_.path() / "stdin", out_path = dir_.path() / "stdout";
        std::ofstream(in_path, std::ios::binary) << input;
        const int in = ::open(in_path.c_str(), O_RDONLY);
        // O_TRUNC matters because tests call run repeatedly on the same path; without it, bytes of
        // a longer earlier output would remain behind a shorter one.
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        auto result = rt_.block_on(mcp::serve_stream(*kernel_, in, out));
        ::close(in);
        ::close(out);
        std::ifstream f(out_path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return {std::move(result), ss.str()};
    }
};

// Replies are compared byte for byte, so the order of the members and the closing line feed are
// part of what is checked.
const std::string kPong1 = R"({"id":1,"jsonrpc":"2.0","result":{}})"
                           "\n";
const std::string kPong2 = R"({"id":2,"jsonrpc":"2.0","result":{}})"
                           "\n";

TEST_F(StdioTest, LinesAndReplies) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string ping1 = R"({"id":1,"method":"ping"})";
    const std::string ping2 = R"({"id":2,"method":"ping"})";
    // Blank lines and a request without an id get no reply. Two documents on one line are a parse
    // error answered with a null id: the first takes columns 1 to 24, the space is 25, and the
    // second brace is the column 26 named in the message.
    const Case cases[] = {
        {"", ""},
        {"\n\n \t \n", ""},
        {ping1 + "\r\n" + ping2 + "\n", kPong1 + kPong2},
        {ping1, kPong1},                                      // a last line without a line feed
        {" \t" + ping1 + " \xC2\xA0\xE3\x80\x80\n", kPong1},  // Unicode white space is trimmed
        {R"({"method":"ping"})"
         "\n" +
             ping2 + "\n",
         kPong2},
        {R"({"id":1,"method":"ping"} {"id":2,"method":"ping"})"
         "\n",
         R"({"error":{"code":-32700,"message":"parse error: syntax error while parsing value - unexpected '{'; expected end of input at line 1 column 26"},"id":null,"jsonrpc":"2.0"})"
         "\n"},
    };
    for (const auto& c : cases) {
        auto r = run(c.in);
        // This holds for the parse error too: it is answered on the output and does not end the
        // loop with an error.
        EXPECT_TRUE(r.result.has_value()) << c.in;
        EXPECT_EQ(r.output, c.out) << c.in;
    }
}

TEST_F(StdioTest, LongLinesCrossTheReadBuffer) {
    std::string big(20000, 'x');
    const std::string line = R"({"id":1,"method":"ping","params":{"pad":")" + big + "\"}}\n";
    // The line is sent twice so that the loop must also find where the second one starts after a
    // long first one.
    auto r = run(line + line);
    ASSERT_TRUE(r.result.has_value());
    EXPECT_EQ(r.output, kPong1 + kPong1);
}

TEST_F(StdioTest, LongRepliesThroughAPipe) {
    // Replies above PIPE_BUF take the pool's blocking write; the reader drains the pipe meanwhile.
    int in_pipe[2], out_pipe[2];
    ASSERT_EQ(::pipe(in_pipe), 0);
    ASSERT_EQ(::pipe(out_pipe), 0);
    // Larger than the 65536 bytes a Linux pipe holds by default, so neither the request nor its
    // reply fits into a pipe at once.
    const std::string value(100000, 'v');
    const std::string input =
        R"({"id":1,"method":"tools/call","params":{"name":"memory_set","arguments":{"key":"k","value":")" + value +
        "\"}}}\n"
        R"({"id":2,"method":"ping"})"
        "\n";
    // Writing needs its own thread: the pipe fills before the input is through, and serve_stream,
    // which empties it, runs on the main thread. A write may take only part of the data, hence the
    // offset. Closing the write end gives the loop its end of input.
    std::thread writer([&] {
        std::size_t off = 0;
        while (off < input.size())
            off += static_cast<std::size_t>(::write(in_pipe[1], input.data() + off, input.size() - off));
        ::close(in_pipe[1]);
    });
    std::string output;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(out_pipe[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<std::size_t>(n));
    });
    auto result = rt_.block_on(mcp::serve_stream(*kernel_, in_pipe[0], out_pipe[1]));
    ::close(out_pipe[1]);
    // The write end of out_pipe has to be closed before the reader is joined, as read reports the
    // end of file only once no write end is open.
    writer.join();
    reader.join();
    ::close(in_pipe[0]);
    ::close(out_pipe[0]);
    ASSERT_TRUE(result.has_value());
    const auto first = output.find('\n');
    ASSERT_NE(first, std::string::npos);
    EXPECT_GT(first, value.size());
    EXPECT_NE(output.substr(0, first).find(value), std::string::npos);
    // The second reply must follow directly and be the last thing written, so a long reply is
    // neither split nor overtaken.
    EXPECT_EQ(output.substr(first + 1), kPong2);
}

TEST_F(StdioTest, InvalidUtf8EndsTheLoopAfterEarlierReplies) {
    struct Case {
        std::string bad;
        std::string error;
    };
    // The index counts bytes within the line. FF can begin no sequence, so one byte is bad at
    // index 2, after ab. E2 82 begins a three-byte character that z breaks off, so two bytes are
    // bad at index 0. In the last case the line ends before the third byte, which makes the
    // sequence incomplete.
    const Case cases[] = {
        {"ab\xFFz", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xE2\x82z", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"abc\xE2\x82", "incomplete utf-8 byte sequence from index 3"},
    };
    for (const auto& c : cases) {
        auto r = run(R"({"id":1,"method":"ping"})"
                     "\n" +
                     c.bad +
                     "\n"
                     R"({"id":2,"method":"ping"})"
                     "\n");
        ASSERT_FALSE(r.result.has_value()) << c.error;
        EXPECT_EQ(r.result.error().text(), c.error);
        // The valid request behind the bad line gets no reply.
        EXPECT_EQ(r.output, kPong1);
    }
}

TEST_F(StdioTest, WriteFailureIsAnIoError) {
    const auto in_path = dir_.path() / "stdin";
    std::ofstream(in_path, std::ios::binary) << R"({"id":1,"method":"ping"})"
                                                "\n";
    const int in = ::open(in_path.c_str(), O_RDONLY);
    const int out = ::open(in_path.c_str(), O_RDONLY);  // not writable
    auto result = rt_.block_on(mcp::serve_stream(*kernel_, in, out));
    ::close(in);
    ::close(out);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Io);
    // Writing to a descriptor opened only for reading fails with EBADF, which is 9 on Linux.
    EXPECT_NE(result.error().text().find("(os error 9)"), std::string::npos) << result.error().text();
}

}  // namespace
}  // namespace halvenor::testing
