#pragma once
// The browser's one way to the outside, a loopback server of one browser run. It listens inside
// the browser's own network (see platform::PrivateNetwork), where no other process of the host
// can reach it; only where the host makes no network namespace does it listen on the host's
// loopback. It serves the session's workspace at a run origin of its own (a random name only this
// server answers), so pages are never opened as file: URLs and a page can load nothing of the
// host's file system; and it is the browser's HTTP proxy for everything else, where each request
// passes the fetch tool's rules: allow_net, the host patterns, the address rules, and the
// connection goes to the address that was checked. It runs on a thread of its own and is stopped
// and joined when it is destroyed, so no request touches the workspace after the run is over.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http_tool/fetch.h"
#include "core/error.h"

namespace halvenor::vfs {
class Vfs;
}

namespace halvenor::adapters {

// What a browser run's pages may reach beyond the run origin.
struct BrowserNetwork {
    bool allow_net = false;
    http_tool::FetchPolicy policy;
};

class BrowserGateway {
  public:
    static Result<std::unique_ptr<BrowserGateway>> start(vfs::Vfs& vfs, BrowserNetwork network);
    ~BrowserGateway();
    BrowserGateway(const BrowserGateway&) = delete;
    BrowserGateway& operator=(const BrowserGateway&) = delete;

    // The loopback port the browser is told to use. Reserved (bound, not listening) on the host's
    // loopback at start, so that the same port is free for the fallback.
    std::uint16_t port() const;
    // Starts answering: on `listener` (a listening socket of the browser's private network, which
    // it takes over), or on the reserved host port when that is -1.
    void serve(int listener);
    // "http://" and the run origin's host name; workspace files are served below it.
    std::string origin() const;
    // The URL of a workspace file at the run origin.
    std::string workspace_url(std::string_view relative_path) const;

    // The page the browser is sent to; a failure to load it is kept for target_failure().
    void watch_target(const std::string& url);
    std::optional<std::string> target_failure() const;

    struct State;

  private:
    explicit BrowserGateway(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Percent-encodes what may not stand in a URL path as it is ('/' is kept), and back.
std::string encode_url_path(std::string_view path);
std::string decode_url_path(std::string_view path);

}  // namespace halvenor::adapters
