// Latency under load, over the daemon's HTTP on loopback: ping idle, under 32 connections looping
// memory_set (durable), and under 32 running guests; vfs_read idle and under 32 running guests. The daemon
// runs in this process; each load connection is a thread of its own with a kept-alive socket.
// Usage: load_bench [samples per phase, default 400]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "kernel/kernel.h"
#include "platform/runtime.h"
#include "server/server.h"
#include "wasm/runtime.h"

namespace {

using namespace halvenor;
using Clock = std::chrono::steady_clock;

// One kept-alive HTTP/1.1 connection that POSTs JSON-RPC to /rpc and reads whole replies.
class Connection {
  public:
    // Opens a blocking loopback socket. A failed connect ends the whole process, so no phase runs
    // with fewer connections than its label says.
    explicit Connection(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror("connect"), std::exit(1);
        // Without this, a small request could be held back by the kernel while earlier data is
        // still unacknowledged, and that delay would show up in the latencies.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Connection() { ::close(fd_); }

    // The reply's body; exits on a broken connection.
    std::string call(const std::string& body) {
        std::string request = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
        // The request goes out in one send, and a short count is treated as a failure.
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            std::perror("send"), std::exit(1);
        // recv keeps no message boundaries, so the head is searched for again after each fill
        // until its blank line has arrived.
        std::size_t head_end;
        while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
        const std::string head = buffer_.substr(0, head_end);
        std::size_t length = 0;
        // Two spellings are tried because the search is case-sensitive. Both names are 16
        // characters long with the colon and space, hence the +16. With neither present the length
        // stays 0 and the body is taken as empty.
        for (const char* name : {"Content-Length: ", "content-length: "})
            if (auto at = head.find(name); at != std::string::npos) length = std::stoul(head.substr(at + 16));
        while (buffer_.size() < head_end + 4 + length) fill();
        std::string reply = buffer_.substr(head_end + 4, length);
        // Drops exactly one reply. With head_end 80 and length 40 that is 124 bytes, and whatever
        // follows stays for the next call.
        buffer_.erase(0, head_end + 4 + length);
        return reply;
    }

  private:
    // Appends whatever one recv returns, which may be part of a reply. Zero means the peer closed,
    // and that ends the process just as an error does.
    void fill() {
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) std::fprintf(stderr, "connection closed\n"), std::exit(1);
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    int fd_ = -1;
    std::string buffer_;
};

struct Figures {
    double p50_ms = 0, p95_ms = 0;
};

// A JSON-RPC body: the method "ping", or a tool call.
std::string rpc(const std::string& tool, const std::string& arguments) {
    if (tool == "ping") return R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" +
           arguments + "}}";
}

// Uses a connection of its own and opens it before the first clock reading, so connecting is not
// in the figures. Calls go one after the other, each timed until its whole reply is read.
Figures measure(std::uint16_t port, const std::string& tool, const std::string& arguments, int samples) {
    const std::string body = rpc(tool, arguments);
    Connection c(port);
    std::vector<double> ms;
    for (int i = 0; i < samples; ++i) {
        const auto t = Clock::now();
        c.call(body);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    std::sort(ms.begin(), ms.end());
    // Picks by index from the sorted times: 400 samples give ms[200] and ms[380]. There must be at
    // least one sample.
    return {ms[ms.size() / 2], ms[ms.size() * 95 / 100]};
}

// `count` connections each looping one call until stopped.
class Load {
  public:
    // Returns only after the threads have finished `count` calls between them, so the caller
    // starts measuring with the load already running. The threads hold `this`, so the object must
    // stay in place until its destructor has joined them.
    Load(std::uint16_t port, int count, std::string tool, std::string arguments) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, port, tool, arguments, i] {
                Connection c(port);
                std::string args = arguments;
                // Only the first {i} is replaced: "k{i}" becomes k0 to k31 for 32 connections, so
                // each one writes its own key. Arguments without the marker pass unchanged.
                if (auto at = args.find("{i}"); at != std::string::npos) args.replace(at, 3, std::to_string(i));
                const std::string body = rpc(tool, args);
                while (!stop_) {
                    c.call(body);
                    ++calls_;
                }
            });
        while (calls_ < count) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // every connection is busy
    }
    // The flag is looked at between calls, so joining waits for each thread's call in flight. The
    // server must still be answering then, because a closed connection exits the process.
    ~Load() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<int> calls_{0};
    std::vector<std::thread> threads_;
};

void report(const char* what, Figures f) { std::printf("%-44s p50 %8.3f ms   p95 %8.3f ms\n", what, f.p50_ms, f.p95_ms); }

}  // namespace

int main(int argc, char** argv) {
    const int samples = argc > 1 ? std::atoi(argv[1]) : 400;
    const auto home = std::filesystem::temp_directory_path() / ("halvenor-load-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    platform::Runtime runtime;
    auto config = KernelConfig::make(home);
    auto opened = runtime.block_on(kernel::Kernel::open(std::move(config)));
    if (!opened) return std::fprintf(stderr, "%s\n", opened.error().text().c_str()), 1;
    std::shared_ptr<kernel::Kernel> k = std::move(*opened);
    if (!k->vfs_write("default", "bench.txt", std::string(1024, 'x'))) return 1;

    // Carries the bound address from the server's callback to this thread. The callback holds a
    // reference to it, and the wait on the future below keeps main from going on before the
    // address is known.
    std::promise<std::string> bound;
    server::ServeOptions options;
    options.on_ready = [&bound](const std::string& address) { bound.set_value(address); };
    // Port 0 lets the system choose a free port, so the real one has to come back through
    // on_ready.
    boost::asio::co_spawn(runtime.context(), server::serve_http(k, "127.0.0.1:0", options), boost::asio::detached);
    const std::string address = bound.get_future().get();
    const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));

    // A loop of n rounds. Once compiled, a run of 3,000,000 rounds ends in milliseconds and the
    // "running guests" would be mostly requests in flight; so the module is compiled first, on a
    // short run, and n is then chosen to keep each compiled run going for about 0.3 s.
    const auto guest = [](std::uint64_t rounds) {
        // The guest adds first and compares afterwards, unsigned, so it makes exactly `rounds`
        // passes for any count from 1 up.
        return R"J({"wat":"(module (func (export \"run\") (param i32) (local i32) (loop $l (local.set 1 (i32.add (local.get 1) (i32.const 1))) (br_if $l (i32.lt_u (local.get 1) (local.get 0))))))","func":"run","func_args":[)J" +
               std::to_string(rounds) + R"J(],"fuel":5000000000,"timeout_ms":20000})J";
    };
    std::uint64_t rounds = 1000;
    {
        Connection c(port);
        if (c.call(rpc("wasm_run", guest(rounds))).find("\"isError\":true") != std::string::npos)
            return std::fprintf(stderr, "the guest failed\n"), 1;
        k->wasm().wait_for_compiles();
        // Quadruples the rounds until one run takes at least 0.05 s, long enough to scale from,
        // then scales to 0.3 s. If 65,536,000 rounds took 0.06 s, the result is 327,680,000. The
        // bound on rounds ends the search on a machine that never reaches 0.05 s.
        for (double took = 0; took < 0.05 && rounds < (1u << 30);) {
            rounds *= 4;
            const auto t = Clock::now();
            c.call(rpc("wasm_run", guest(rounds)));
            took = std::chrono::duration<double>(Clock::now() - t).count();
            if (took >= 0.05) rounds = static_cast<std::uint64_t>(static_cast<double>(rounds) * 0.3 / took);
        }
        // The guest's parameter is an i32, so the count is held to the largest positive signed
        // value.
        rounds = std::min<std::uint64_t>(rounds, 0x7fffffff);
    }
    std::printf("guest runs of %llu rounds, about 0.3 s each\n", static_cast<unsigned long long>(rounds));
    report("ping, idle", measure(port, "ping", "{}", samples));
    report("vfs_read, idle", measure(port, "vfs_read", R"({"path":"bench.txt"})", samples));
    {
        // The block's end destroys the load and joins its threads, so the two loads never overlap.
        Load load(port, 32, "memory_set", R"({"namespace":"bench","key":"k{i}","value":{"n":1}})");
        report("ping, 32 connections looping memory_set", measure(port, "ping", "{}", samples));
    }
    {
        Load load(port, 32, "wasm_run", guest(rounds));
        report("ping, 32 running guests", measure(port, "ping", "{}", samples));
        report("vfs_read, 32 running guests", measure(port, "vfs_read", R"({"path":"bench.txt"})", samples));
    }
    // Stopped before the directory the kernel was opened on is removed.
    runtime.stop();
    std::filesystem::remove_all(home);
    return 0;
}
