// Exact reply bytes of the JSON-RPC handler, message by message.
#include "support/mcp_fixture.h"

namespace halvenor::testing {
namespace {

class HandlerTest : public McpTest {};

TEST_F(HandlerTest, RepliesByteForByte) {
    const std::string instructions =
        "Halvenor micro-kernel: VFS, snapshots, Wasm/native execution, HTTP, tasks, shared memory, and headless "
        "host adapters.";
    ASSERT_EQ(instructions.size(), 117u);
    auto init = [&](const std::string& version) {
        return R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"instructions":")" +
               instructions + R"(","protocolVersion":")" + version +
               R"(","serverInfo":{"name":"halvenor","version":"1.0.0"}}})";
    };
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":"a","method":"ping","params":[1]})", R"({"id":"a","jsonrpc":"2.0","result":{}})"},
        // An id comes back exactly as it was sent, whatever the number.
        {R"({"id":18446744073709551616,"method":"ping"})",
         R"({"id":18446744073709551616,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":-99999999999999999999999,"method":"ping"})",
         R"({"id":-99999999999999999999999,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":18446744073709551615,"method":"ping"})",
         R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":1e2,"method":"ping"})", R"({"id":1e2,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":1.10,"method":"Ping"})",
         R"({"error":{"code":-32601,"message":"method not found: Ping"},"id":1.10,"jsonrpc":"2.0"})"},
        {R"({"id":1.5,"params":{"id":2.50},"method":"ping","id":7})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
        {R"({"params":{"id":2.50},"method":"ping","id":3})", R"({"id":3,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":1,"method":"initialize"})", init("2024-11-05")},
        {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})", init("2025-03-26")},
        {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})", init("2025-06-18")},
        {R"({"id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})", init("2025-11-25")},
        {R"({"id":1,"method":"initialize","params":{"protocolVersion":""}})", init("2025-11-25")},
        {R"({"id":1,"method":"initialize","params":{"protocolVersion":7}})", init("2024-11-05")},
        {R"({"id":1,"method":"initialize","params":"x"})", init("2024-11-05")},
        {R"({"id":2,"method":"prompts/list","params":{"cursor":"x"}})",
         R"({"id":2,"jsonrpc":"2.0","result":{"prompts":[]}})"},
        {R"({"id":3,"method":"resources/list"})", R"({"id":3,"jsonrpc":"2.0","result":{"resources":[]}})"},
        {R"({"id":4,"method":"Ping"})",
         R"({"error":{"code":-32601,"message":"method not found: Ping"},"id":4,"jsonrpc":"2.0"})"},
        {R"({"id":5,"method":42})",
         R"({"error":{"code":-32601,"message":"method not found: "},"id":5,"jsonrpc":"2.0"})"},
        {R"({"id":6,"method":"tools/call","params":{}})",
         R"({"error":{"code":-32602,"message":"missing tool name"},"id":6,"jsonrpc":"2.0"})"},
        {R"({"id":6,"method":"tools/call","params":{"name":3}})",
         R"({"error":{"code":-32602,"message":"missing tool name"},"id":6,"jsonrpc":"2.0"})"},
        {R"({"id":6,"method":"tools/call","params":["vfs_read"]})",
         R"({"error":{"code":-32602,"message":"missing tool name"},"id":6,"jsonrpc":"2.0"})"},
        {R"({"id":7,"method":"tools/call","params":{"name":"nope"}})",
         R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"not found: tool nope","type":"text"}],"isError":true}})"},
        {R"({"id":8,"method":"tools/call","params":{"name":"memory_delete","arguments":{"key":"k"}}})",
         R"({"id":8,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"deleted\": false\n}","type":"text"}],"isError":false}})"},
        {R"({"id":9,"method":"tools/call","params":{"name":"memory_get"}})",
         R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"invalid argument: missing key","type":"text"}],"isError":true}})"},
        // No reply at all.
        {R"({"method":"ping"})", ""},
        {R"({"method":"notifications/initialized"})", ""},
        {R"({"id":1,"method":"notifications/initialized"})", ""},
        {R"({"id":1,"method":"initialized"})", ""},
        {R"({"id":1})", ""},
        {R"([{"id":1,"method":"ping"}])", ""},
        {R"("ping")", ""},
        {"null", ""},
        // Parse errors.
        {"{",
         R"({"error":{"code":-32700,"message":"parse error: syntax error while parsing object key - unexpected end of input; expected string literal at line 1 column 2"},"id":null,"jsonrpc":"2.0"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(reply(c.in), c.out) << c.in;
}

// Arguments of every shape, as a tool reads them: a member of another type counts as absent, a
// repeated one as it last appears, arguments that are not an object as none.
TEST_F(HandlerTest, ArgumentShapesByteForByte) {
    const std::string setup[] = {
        R"({"id":0,"method":"tools/call","params":{"name":"vfs_write","arguments":{"path":"a.txt","content":"hi \"q\"\n"}}})",
        R"({"id":0,"method":"tools/call","params":{"name":"session_create","arguments":{"id":"s","read_only":"yes"}}})",
        R"({"id":0,"method":"tools/call","params":{"name":"session_create","arguments":{"id":"r","read_only":true,"vfs_write":"x"}}})",
    };
    for (const auto& m : setup) ASSERT_NE(reply(m).find(R"("isError":false)"), std::string::npos) << m;
    const std::string read_a =
        R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"content\": \"hi \\\"q\\\"\\n\",\n  \"path\": \"a.txt\"\n}","type":"text"}],"isError":false}})";
    const auto failed = [](const std::string& text) {
        return R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":")" + text +
               R"(","type":"text"}],"isError":true}})";
    };
    const std::string no_path = failed("invalid argument: missing path");
    struct Case {
        const char* tool;
        const char* arguments;  // null: no arguments member
        std::string out;
    };
    const Case cases[] = {
        {"vfs_read", R"({"path":"a.txt"})", read_a},
        {"vfs_read", nullptr, no_path},
        {"vfs_read", R"({})", no_path},
        {"vfs_read", R"([])", no_path},
        {"vfs_read", R"("a.txt")", no_path},
        {"vfs_read", R"(null)", no_path},
        {"vfs_read", R"(7)", no_path},
        {"vfs_read", R"({"path":5})", no_path},
        {"vfs_read", R"({"path":null})", no_path},
        {"vfs_read", R"({"path":["a.txt"]})", no_path},
        {"vfs_read", R"({"path":{"p":"a.txt"}})", no_path},
        {"vfs_read", R"({"Path":"a.txt"})", no_path},
        {"vfs_read", R"({"path":"a.txt","path":5})", no_path},
        {"vfs_read", R"({"path":5,"path":"a.txt"})", read_a},
        {"vfs_read", R"({"path":"a\u002etxt"})", read_a},
        {"vfs_read", R"( { "path" : "a.txt" , "n" : 1.5 } )", read_a},
        {"vfs_read", R"({"path":"a.txt","session":5})", read_a},
        {"vfs_read", R"({"path":"a.txt","session":"nope"})", failed("not found: session nope")},
        {"vfs_read", R"({"session":"default","path":"a.txt","x":{"y":[1,null]}})", read_a},
        {"vfs_read", R"({"path":"a.txt","session":"nope","session":"default"})", read_a},
        {"vfs_read", R"({"a":1,"b":2,"c":3,"d":4,"e":5,"path":"a.txt","f":6})", read_a},
        {"vfs_read", R"({"path":"../a.txt"})", failed("path escapes workspace: ../a.txt")},
        {"vfs_write", R"({"path":"b.txt"})", failed("invalid argument: missing content")},
        {"vfs_write", R"({"content":"x"})", no_path},
        {"vfs_write", R"({"path":"b.txt","content":1})", failed("invalid argument: missing content")},
        {"vfs_write", R"({"session":"r","path":"b.txt","content":"b"})",
         failed("permission denied: session r lacks capability vfs_write")},
        {"vfs_write", R"({"session":"s","path":"c.txt","content":"c"})",
         R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"ok\": true,\n  \"path\": \"c.txt\"\n}","type":"text"}],"isError":false}})"},
        {"vfs_stat", R"({"path":7})", no_path},
        {"vfs_search", R"({"pattern":"*.txt","query":5})",
         R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"[\n  {\n    \"detail\": \"\",\n    \"kind\": \"file\",\n    \"path\": \"a.txt\"\n  }\n]","type":"text"}],"isError":false}})"},
        {"memory_get", R"({"key":["k"]})", failed("invalid argument: missing key")},
        {"memory_delete", R"({"key":"k","namespace":3})",
         R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"deleted\": false\n}","type":"text"}],"isError":false}})"},
        {"task_status", R"({"id":7})", failed("invalid argument: missing id")},
        {"wasm_run", R"({"wat":5,"wasm_hex":"0"})", failed("invalid argument: Odd number of digits")},
    };
    for (const auto& c : cases) {
        const std::string params = std::string(R"({"name":")") + c.tool + "\"" +
                                   (c.arguments ? std::string(R"(,"arguments":)") + c.arguments : "") + "}";
        const std::string message = R"({"id":1,"method":"tools/call","params":)" + params + "}";
        EXPECT_EQ(reply(message), c.out) << message;
        // The same call as a tree, and with its members in another order.
        auto tree = handle(Json::parse(message));
        ASSERT_TRUE(tree.has_value()) << message;
        EXPECT_EQ(json_compact(*tree), c.out) << message;
        EXPECT_EQ(reply(R"({"params":)" + params + R"(,"method":"tools/call","id":1})"), c.out) << message;
    }
}

TEST_F(HandlerTest, ParseErrorsKeepTheExactFrame) {
    for (const std::string& bad : std::vector<std::string>{"{} {}", "[1,]", "{\"a\":1} x", std::string(200, '[')}) {
        const auto out = reply(bad);
        const std::string head = R"({"error":{"code":-32700,"message":"parse error: )";
        const std::string tail = R"("},"id":null,"jsonrpc":"2.0"})";
        ASSERT_GE(out.size(), head.size() + tail.size()) << bad;
        EXPECT_EQ(out.substr(0, head.size()), head) << bad;
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << bad;
        EXPECT_NE(out.find(" at line 1 column "), std::string::npos) << out;
    }
    EXPECT_NE(reply(std::string(200, '[')).find("recursion limit exceeded"), std::string::npos);
}

TEST_F(HandlerTest, NotificationStillRunsTheTool) {
    EXPECT_EQ(reply(R"({"method":"tools/call","params":{"name":"memory_set","arguments":{"key":"k","value":5}}})"), "");
    auto got = tool("memory_get", Json{{"key", "k"}});
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ((*got)["value"], 5);
}

TEST_F(HandlerTest, ToolValuesArePrettyJson) {
    auto r = handle(Json::parse(
        R"({"id":1,"method":"tools/call","params":{"name":"memory_set","arguments":{"key":"k","value":{"b":[],"a":{}}}}})"));
    ASSERT_TRUE(r.has_value());
    const auto text = (*r)["result"]["content"][0]["text"].get<std::string>();
    EXPECT_NE(text.find("\"value\": {\n    \"a\": {},\n    \"b\": []\n  }"), std::string::npos) << text;
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ((*r)["result"]["isError"], false);
}

// Tool replies are written straight out as text: each must be the text of the reply's tree.
TEST_F(HandlerTest, ToolRepliesAreTheTextOfTheirTree) {
    const std::string setup[] = {
        R"({"id":0,"method":"tools/call","params":{"name":"vfs_write","arguments":{"path":"q.txt","content":"a \"q\" \\ \n\t\u0001 \u00e9 \ud83d\ude00 \u007f"}}})",
        R"({"id":0,"method":"tools/call","params":{"name":"memory_set","arguments":{"key":"k","value":{"f":1.5,"s":"\"\\"}}}})",
    };
    for (const auto& m : setup) EXPECT_NE(reply(m).find(R"("isError":false)"), std::string::npos) << m;
    const std::string messages[] = {
        R"({"id":1,"method":"tools/call","params":{"name":"vfs_read","arguments":{"path":"q.txt"}}})",
        R"({"id":"s\n","method":"tools/call","params":{"name":"vfs_read","arguments":{"path":"q.txt"}}})",
        R"({"id":1e2,"method":"tools/call","params":{"name":"vfs_read","arguments":{"path":"q.txt"}}})",
        R"({"id":18446744073709551616,"method":"tools/call","params":{"name":"vfs_read","arguments":{"path":"missing"}}})",
        R"({"id":{"a":[1]},"method":"tools/call","params":{"name":"vfs_read","arguments":{"path":"../x"}}})",
        R"({"id":null,"method":"tools/call","params":{"name":"vfs_stat","arguments":{"path":"q.txt"}}})",
        R"({"id":2,"method":"tools/call","params":{"name":"memory_get","arguments":{"key":"k"}}})",
        R"({"id":3,"method":"tools/call","params":{"name":"nope"}})",
    };
    for (const auto& m : messages) {
        auto parsed = mcp::parse_message(m);
        ASSERT_TRUE(parsed.has_value()) << m;
        auto tree = handle(Json::parse(m));
        ASSERT_TRUE(tree.has_value()) << m;
        EXPECT_EQ(reply(m), mcp::reply_text(*tree, parsed->id_text)) << m;
    }
}

TEST_F(HandlerTest, ToolsListHasTheCatalogue) {
    auto r = handle(Json::parse(R"({"id":1,"method":"tools/list","params":5})"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)["result"]["tools"].size(), 36u);
    EXPECT_EQ((*r)["result"], Json({{"tools", mcp::tool_list()}}));
}

}  // namespace
}  // namespace halvenor::testing
