/*
 * Answers HTTP requests on a loopback port chosen by the system, with whatever text the test's
 * handler returns. The constructor is already listening when it starts the thread, so a client may
 * connect as soon as the object exists. The thread takes one connection at a time: it parses the
 * request into a SeenRequest, calls the handler and sends the result. The handler runs on that
 * thread, so data it shares with the test needs its own synchronisation.
 */
#pragma once
// A small blocking HTTP/1.1 server on 127.0.0.1 for the fetch tests. One thread accepts; each
// request is answered by the handler and the connection is closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace halvenor::testing {

// Whether a process of this host can connect to 127.0.0.1:port.
inline bool host_connects(std::uint16_t port) {
    // Close-on-exec keeps this descriptor out of programs the test process starts.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

struct SeenRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

class LocalServer {
  public:
    // The handler returns the whole response text, status line included.
    explicit LocalServer(std::function<std::string(const SeenRequest&)> handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port stays 0 from the initialiser, so bind() picks a free one and parallel tests
        // don't collide.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 64);
        // getsockname() overwrites addr, which is how the chosen port becomes known.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, because the thread uses fd_ at once.
        thread_ = std::thread([this] { loop(); });
    }
    ~LocalServer() {
        // Set before the shutdown, which makes a blocked accept() return on Linux. The join then
        // waits for a handler still running.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  private:
    void loop() {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            serve(c);
            ::close(c);
        }
    }

    void serve(int c) {
        std::string data;
        char buf[65536];
        std::size_t head_end;
        // The blank line may be split between reads, so the whole buffer is searched again; it may
        // also hold the start of the body.
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) return;
            data.append(buf, static_cast<std::size_t>(n));
        }
        SeenRequest req;
        std::string head = data.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        req.method = first.substr(0, first.find(' '));
        // Takes what lies between the first and last space: in "GET /a HTTP/1.1" these are at 3
        // and 6, giving 2 characters.
        req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            std::size_t e = head.find("\r\n", pos);
            // The last header has no line end here, since head stops before the blank line.
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                // A repeated header keeps its last value.
                req.headers[name] = value;
            }
            pos = e + 2;
        }
        std::size_t want = 0;
        if (auto it = req.headers.find("content-length"); it != req.headers.end()) want = std::stoul(it->second);
        req.body = data.substr(head_end + 4);
        while (req.body.size() < want) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            // A client that stops early still reaches the handler, with a short body.
            if (n <= 0) break;
            req.body.append(buf, static_cast<std::size_t>(n));
        }
        const std::string response = handler_(req);
        std::size_t off = 0;
        while (off < response.size()) {
            // MSG_NOSIGNAL turns a closed connection into an error return where SIGPIPE would end
            // the test process.
            const ssize_t n = ::send(c, response.data() + off, response.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
    }

    std::function<std::string(const SeenRequest&)> handler_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A complete response with Content-Length and Connection: close.
inline std::string http_response(int status, const std::string& body, const std::string& extra_headers = "") {
    // Each line in extra_headers must bring its own CRLF, because the blank line follows directly.
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

}  // namespace halvenor::testing
