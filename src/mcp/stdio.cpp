// The standard-input front end: strictly one message at a time. A line is read only after the
// previous reply has been written, so replies come out in the order of their lines.
//
// The loop runs on a thread of its own with a private io_context. Being sequential, it may block
// there: it reads and writes its descriptors directly, and the tools' blocking work runs in place
// (see platform/offload.h), so a workspace call crosses no thread at all. The runtime's threads
// keep serving what the kernel runs in the background.
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/utf8.h"
#include "mcp/mcp.h"
#include "platform/confined.h"
#include "platform/offload.h"

namespace halvenor::mcp {

namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kKeptBuffer = 1 << 20;

struct Utf8Fault {
    std::size_t valid_up_to = 0;
    std::optional<std::size_t> error_len;  // absent when the line ends inside a sequence
};

// Length of the maximal subpart of an ill-formed sequence at i (at least 1), or 0 when the bytes
// there are a valid prefix that the end of the line cuts short.
std::size_t bad_sequence_len(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) return 0;
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return k;
    }
    return 1;
}

std::optional<Utf8Fault> utf8_fault(std::string_view s) {
    if (platform::is_valid_utf8(s)) return std::nullopt;
    for (std::size_t i = 0; i < s.size();) {
        if (const std::size_t n = platform::utf8_sequence_len(s, i)) {
            i += n;
            continue;
        }
        Utf8Fault f{i, std::nullopt};
        if (const std::size_t bad = bad_sequence_len(s, i)) f.error_len = bad;
        return f;
    }
    return std::nullopt;
}

KernelError utf8_error(const Utf8Fault& f) {
    if (f.error_len) {
        return KernelError::io(IoError::other("invalid utf-8 sequence of " + std::to_string(*f.error_len) +
                                              " bytes from index " + std::to_string(f.valid_up_to)));
    }
    return KernelError::io(
        IoError::other("incomplete utf-8 byte sequence from index " + std::to_string(f.valid_up_to)));
}

struct ReadOutcome {
    ssize_t n;
    int err;
};

ReadOutcome read_some(int fd, char* buf, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buf, size);
        if (n < 0 && errno == EINTR) continue;
        return {n, n < 0 ? errno : 0};
    }
}

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// The reply and its line feed in one write, without copying the reply to append the line feed:
// appended where the string has room, else written beside it.
int write_line(int fd, std::string& reply) {
    if (reply.size() < reply.capacity()) {
        reply.push_back('\n');
        return write_all(fd, reply);
    }
    const std::string_view data = reply;
    static constexpr char kFeed = '\n';
    std::size_t left = data.size() + 1;
    while (left > 0) {
        const std::size_t done = data.size() + 1 - left;
        iovec parts[2];
        int count = 0;
        if (done < data.size()) parts[count++] = {const_cast<char*>(data.data() + done), data.size() - done};
        parts[count++] = {const_cast<char*>(&kFeed), 1};
        const ssize_t n = ::writev(fd, parts, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

// The loop itself, on the loop's own thread: reads and writes block right here.
boost::asio::awaitable<Result<void>> line_loop(kernel::Kernel& kernel, int in, int out) {
    std::string pending;  // bytes read but not yet consumed, starting at `start`
    std::size_t start = 0;
    std::size_t scanned = 0;  // bytes after `start` known to hold no line feed
    bool eof = false;
    std::string chunk(kReadChunk, '\0');
    platform::DeferredCloses closes;  // a read's file closes once its reply is out

    for (;;) {
        // The line is read where it lies in the buffer, which stays as it is until its reply is out.
        std::string_view line;
        const auto nl = pending.find('\n', start + scanned);
        if (nl != std::string::npos) {
            line = std::string_view(pending).substr(start, nl - start);
            start = nl + 1;
            scanned = 0;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        } else if (!eof) {
            scanned = pending.size() - start;
            if (start > 0) {
                pending.erase(0, start);
                start = 0;
            }
            // A large message leaves its buffer behind: give it back once it has been answered, but
            // not while a large line is still coming in, which would copy it again on every read.
            if (pending.capacity() > kKeptBuffer && pending.size() < kKeptBuffer / 2) pending.shrink_to_fit();
            const ReadOutcome got = read_some(in, chunk.data(), chunk.size());
            if (got.n < 0) co_return fail(KernelError::io_errno(got.err));
            if (got.n == 0) eof = true;
            pending.append(chunk.data(), static_cast<std::size_t>(got.n));
            continue;
        } else if (start < pending.size()) {
            line = std::string_view(pending).substr(start);  // a last line without a line feed keeps every byte
            start = pending.size();
        } else {
            co_return Result<void>{};
        }

        if (auto fault = utf8_fault(line)) co_return fail(utf8_error(*fault));
        const auto text = platform::trim_white_space(line);
        if (text.empty()) continue;
        auto reply = co_await handle_line(kernel, text);
        if (reply)
            if (const int err = write_line(out, *reply); err != 0) co_return fail(KernelError::io_errno(err));
        closes.close_all();
    }
}

}  // namespace

namespace {

boost::asio::awaitable<std::optional<std::string>> ready(std::string reply) { co_return reply; }

}  // namespace

// Not a coroutine itself: a message that parses is answered by the handler's own, with no frame
// around it.
boost::asio::awaitable<std::optional<std::string>> handle_line(kernel::Kernel& kernel, std::string_view line) {
    auto parsed = parse_message(line);
    if (!parsed) {
        return ready(json_compact(Json{
            {"jsonrpc", "2.0"}, {"id", nullptr}, {"error", rpc_error(-32700, "parse error: " + parsed.error().text())}}));
    }
    return handle_message_text(kernel, std::move(*parsed));
}

boost::asio::awaitable<Result<void>> serve_stream(kernel::Kernel& kernel, int in_fd, int out_fd) {
    namespace asio = boost::asio;
    kernel::Kernel* const kp = &kernel;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<void>)>(
        [kp, in_fd, out_fd](auto handler) {
            std::thread([kp, in_fd, out_fd, handler = std::move(handler)]() mutable {
                Result<void> result;
                {
                    const platform::BlockingAllowed here;
                    asio::io_context loop(1);
                    asio::co_spawn(loop, line_loop(*kp, in_fd, out_fd),
                                   [&result](std::exception_ptr, Result<void> r) { result = std::move(r); });
                    loop.run();
                }
                auto ex = asio::get_associated_executor(handler);
                asio::dispatch(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            }).detach();
        },
        asio::use_awaitable);
}

boost::asio::awaitable<Result<void>> serve_stdio(kernel::Kernel& kernel) { return serve_stream(kernel, 0, 1); }

}  // namespace halvenor::mcp
