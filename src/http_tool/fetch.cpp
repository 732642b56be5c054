// The fetch: checks, then one libcurl exchange per hop. libcurl's own redirect following is off;
// each Location is parsed with our URL parser and checked like the first URL. Names are resolved
// here and pinned with CURLOPT_RESOLVE, so libcurl connects only to addresses that passed the
// address rules. The body is kept only up to its cap plus one byte (after gzip decoding), which is
// enough to tell that it was cut.
#include "http_tool/fetch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <iterator>

#include "http_tool/client.h"
#include "http_tool/detail/curl_api.h"
#include "http_tool/url.h"
#include "platform/clock.h"
#include "platform/utf8.h"
#include "platform/offload.h"

namespace halvenor::http_tool {

namespace {

// Changes A to Z only, whatever the locale; bytes of UTF-8 sequences pass through untouched.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// The result is a view into the argument, so the caller's string must outlive it.
std::string_view trim_ws(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// Accepts tab and the bytes 32 to 126. CR and LF are refused because a line break inside a value
// would end the header and begin another. An empty value passes.
bool visible_value(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 32 && c <= 126);
    });
}

// Tells whether an allowed pattern spells out this very name. The pattern is lower-cased here but
// the name is not, so callers pass it in lower case.
bool exact_pattern_names(const FetchPolicy& policy, const std::string& name) {
    for (const auto& p : policy.allowed_domains) {
        const std::string pat = lower_ascii(trim_ws(p));
        // Wildcards don't count as naming a host: "*.corp" lets a host through check_host, but
        // doesn't open non-public addresses to it.
        if (pat == "*" || pat.rfind("*.", 0) == 0) continue;
        if (pat == name) return true;
        // An IPv6 address may be named with or without its brackets.
        if (pat.size() > 2 && pat.front() == '[' && pat.back() == ']' && pat.substr(1, pat.size() - 2) == name)
            return true;
    }
    return false;
}

// The Http errors of this file are built here, so they show the URL as url.redacted() gives it and
// not as href().
KernelError http_error(std::string stage, const Url& url) {
    return KernelError::http({std::move(stage), url.redacted()});
}

// What the two libcurl callbacks write to during one transfer. It lives on the stack of exchange,
// which moves its contents into a Hop afterwards.
struct Exchange {
    std::string body;
    std::uint64_t keep = 0;  // cap + 1
    bool capped = false;
    std::vector<std::string> header_lines;  // of the last response only
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    // Never underflows, because the body is never grown past keep. With keep 11 and 8 bytes held,
    // room is 3: a chunk of 3 fits, while a chunk of 5 adds 3 bytes and stops the transfer.
    const std::uint64_t room = ex->keep - ex->body.size();
    if (n > room) {
        ex->body.append(data, static_cast<std::size_t>(room));
        ex->capped = true;
        return 0;  // stops the transfer; not an error for us
    }
    ex->body.append(data, n);
    return n;
}

// libcurl calls this once for each complete header line, line ending included. The status line
// only resets the list and isn't stored, so a 100 response followed by a 200 leaves the headers of
// the 200.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0)
        ex->header_lines.clear();  // a new (possibly interim) response
    else
        ex->header_lines.emplace_back(line);
    // Any other count would make libcurl abort the transfer.
    return size * count;
}

struct Resolved {
    std::vector<std::string> addresses;  // text, IPv6 without brackets
};

// Turns the host into the list of addresses that are checked and then pinned. An IP literal needs
// no lookup but is returned in the same form, so that it goes through the same address check as a
// resolved name.
Result<Resolved> resolve(const Url& url) {
    Resolved r;
    if (url.host_kind == HostKind::Ipv4 || url.host_kind == HostKind::Ipv6) {
        r.addresses.push_back(url.ip_text());
        return r;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string port = std::to_string(url.effective_port());
    const int rc = ::getaddrinfo(url.host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        return fail(http_error(std::string("error sending request: dns error: ") + ::gai_strerror(rc), url));
    }
    for (addrinfo* a = res; a; a = a->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        if (a->ai_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
        } else if (a->ai_family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
        } else {
            continue;
        }
        std::string text(buf);
        // Repeats are dropped and the resolver's order is kept, which is also the order in the
        // pinned entry.
        if (std::find(r.addresses.begin(), r.addresses.end(), text) == r.addresses.end()) r.addresses.push_back(text);
    }
    ::freeaddrinfo(res);
    if (r.addresses.empty()) return fail(http_error("error sending request: dns error: no addresses", url));
    return r;
}

// Scheme and host patterns of one hop.
Result<void> check_target(const Url& url, const FetchPolicy& policy) {
    // This runs on redirect targets as well, so a Location can't move the fetch to a scheme such
    // as file or ftp.
    if (url.scheme != "http" && url.scheme != "https")
        return fail(KernelError::policy_violation("scheme '" + url.scheme + "' is not allowed"));
    if (url.host_kind == HostKind::None || url.host_kind == HostKind::Empty || url.host.empty())
        return fail(KernelError::invalid_argument("URL missing host"));
    return check_host(url.host, policy);
}

// One finished response, whatever its status: a 404 or 500 is a Hop and not an error.
struct Hop {
    // A long because CURLINFO_RESPONSE_CODE writes through a pointer to long.
    long status = 0;
    std::vector<std::string> header_lines;
    std::string body;
    bool capped = false;
};

using Clock = std::chrono::steady_clock;

// Sends one request and collects one response; redirects are left to fetch_blocking. The addresses
// must have passed address_allowed already, as nothing here checks them again.
Result<Hop> exchange(const HttpClient& client, const Url& url, const Resolved& addrs, const std::string& method,
                     const std::vector<std::pair<std::string, std::string>>& headers,
                     const std::optional<std::string>& body, std::uint64_t keep, Clock::time_point deadline) {
    auto request = client.new_request();
    if (!request) return fail(http_error(std::move(request.error()), url));
    CURL* easy = static_cast<CURL*>(*request);
    const auto& curl = client.curl();
    // Frees the handle and both lists on every return path below. libcurl doesn't copy the lists,
    // so they must stay alive until the transfer is over; the members start as null, which
    // curl_slist_free_all accepts.
    struct Cleanup {
        const detail::CurlApi& curl;
        CURL* easy;
        curl_slist* headers = nullptr;
        curl_slist* resolve = nullptr;
        ~Cleanup() {
            curl.slist_free_all(headers);
            curl.slist_free_all(resolve);
            curl.easy_cleanup(easy);
        }
    } cleanup{curl, easy};

    // The deadline covers the whole fetch, so each hop gets only what the earlier ones left over.
    // Zero has to stop here, because CURLOPT_TIMEOUT_MS takes 0 to mean no time-out.
    const std::uint64_t left = platform::ms_until(deadline);
    if (left == 0) return fail(http_error("error sending request: operation timed out", url));

    // The fragment isn't part of an HTTP request, so it is removed from a copy; the caller's url
    // keeps it.
    Url target = url;
    target.fragment.reset();
    const std::string href = target.href();
    curl.easy_setopt(easy, CURLOPT_URL, href.c_str());
    curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl.easy_setopt(easy, CURLOPT_TIMEOUT_MS, detail::curl_timeout_ms(left));
    // An IP literal has no name to look up, so only domains are pinned. The entry reads
    // host:443:A,[B] for an IPv4 address A and an IPv6 address B; the brackets keep the colons of
    // B apart from the separators. Host and port must equal those in the URL, or libcurl would do
    // its own lookup.
    if (url.host_kind == HostKind::Domain) {
        std::string entry = url.host + ":" + std::to_string(url.effective_port()) + ":";
        for (std::size_t i = 0; i < addrs.addresses.size(); ++i) {
            if (i) entry += ",";
            const bool v6 = addrs.addresses[i].find(':') != std::string::npos;
            entry += v6 ? "[" + addrs.addresses[i] + "]" : addrs.addresses[i];
        }
        cleanup.resolve = curl.slist_append(nullptr, entry.c_str());
        curl.easy_setopt(easy, CURLOPT_RESOLVE, cleanup.resolve);
    }
    bool has_content_type = false;
    for (const auto& [name, value] : headers) {
        // libcurl sends a header with an empty value only when it is written as "name;". The form
        // "name:" would instead remove a header that libcurl adds itself.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        cleanup.headers = curl.slist_append(cleanup.headers, line.c_str());
        has_content_type = has_content_type || lower_ascii(name) == "content-type";
    }
    // libcurl labels a posted body as a form unless told otherwise; the caller's body goes as sent.
    if (body && !has_content_type) cleanup.headers = curl.slist_append(cleanup.headers, "Content-Type:");
    if (cleanup.headers) curl.easy_setopt(easy, CURLOPT_HTTPHEADER, cleanup.headers);
    if (method == "HEAD") {
        // NOBODY tells libcurl not to wait for a body after the headers. A body given with HEAD
        // isn't sent.
        curl.easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (body) {
        // The explicit size lets the body hold zero bytes. POSTFIELDS keeps only the pointer, so
        // body must stay unchanged until easy_perform returns.
        curl.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl.easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
    }
    // POSTFIELDS alone would send POST; this puts the caller's method on the request line, so PUT,
    // or GET with a body, goes out under its own name.
    if (method != "GET" || body) curl.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "GET" && !body) curl.easy_setopt(easy, CURLOPT_HTTPGET, 1L);

    Exchange ex;
    ex.keep = keep;
    curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl.easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
    curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl.easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
    char errbuf[CURL_ERROR_SIZE] = {};
    curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl.easy_perform(easy);
    // on_body stops a body that is too long by returning 0, which libcurl reports as
    // CURLE_WRITE_ERROR. With capped set that is a normal end, and the bytes kept so far are used.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.capped)) {
        // The error buffer holds the more detailed text but can be left empty, in which case the
        // general text for the code is used.
        std::string why = errbuf[0] ? errbuf : curl.easy_strerror(rc);
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
        return fail(http_error("error sending request: " + why, url));
    }
    Hop hop;
    curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &hop.status);
    hop.header_lines = std::move(ex.header_lines);
    hop.body = std::move(ex.body);
    hop.capped = ex.capped;
    return hop;
}

// Reads the raw lines stored by on_header. Only the first colon splits a line, so the colon in
// "https:" stays in the value. When the header is repeated the last one wins.
std::optional<std::string> location_of(const std::vector<std::string>& lines) {
    std::optional<std::string> loc;
    for (const auto& raw : lines) {
        std::string_view line = trim_ws(raw);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (lower_ascii(trim_ws(line.substr(0, colon))) == "location")
            loc = std::string(trim_ws(line.substr(colon + 1)));
    }
    return loc;
}

// Comparing effective ports makes an https URL with :443 and one with no port the same origin,
// while http and https on one host differ.
bool same_origin(const Url& a, const Url& b) {
    return a.scheme == b.scheme && a.host == b.host && a.effective_port() == b.effective_port();
}

}  // namespace

bool is_token(std::string_view s) {
    // An empty method or header name has to be refused here, since the loop would accept it.
    if (s.empty()) return false;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool domain_matches(std::string_view host, std::string_view pattern) {
    const std::string p = lower_ascii(trim_ws(pattern));
    const std::string h = lower_ascii(host);
    if (p == "*") return true;
    if (p.size() >= 2 && p[0] == '*' && p[1] == '.') {
        const std::string suffix = p.substr(2);
        if (h == suffix) return true;
        // The character before the suffix must be a dot. For "*.example.com" the host
        // "a.example.com" matches, but "badexample.com" has a "d" in that place and doesn't. The
        // size test comes first so that the index stays in range.
        return h.size() > suffix.size() + 1 && h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0 &&
               h[h.size() - suffix.size() - 1] == '.';
    }
    return h == p;
}

Result<void> check_host(const std::string& host, const FetchPolicy& policy) {
    // A host matching both lists is refused, since the blocked list is read to its end before the
    // allowed one.
    for (const auto& pat : policy.blocked_domains)
        if (domain_matches(host, pat)) return fail(KernelError::policy_violation("domain '" + host + "' is blocked"));
    if (policy.allowed_domains.empty()) return {};
    for (const auto& pat : policy.allowed_domains)
        if (pat == "*" || domain_matches(host, pat)) return {};
    return fail(KernelError::policy_violation("domain '" + host + "' is not on the allowlist"));
}

namespace {

// Address blocks that are not public, or that embed or reach addresses that may not be (NAT64,
// 6to4, IPv4-compatible). IPv4 blocks are written as IPv4-mapped IPv6 blocks (prefix + 96).
struct Block {
    // In network order, as inet_pton writes them; bytes left out of an initialiser are zero.
    unsigned char bytes[16];
    unsigned prefix;
};

// The last byte is fixed at 0, so this can express prefixes up to 24. v4(10, 0, 0, 8) gives a
// prefix of 104: the 96 fixed bits and the 8 bits of the 10.
constexpr Block v4(unsigned char a, unsigned char b, unsigned char c, unsigned prefix) {
    return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, 0}, 96 + prefix};
}

// Matching any one block is enough to refuse an address, so the order of the entries doesn't
// matter.
constexpr Block kRefusedBlocks[] = {
    v4(0, 0, 0, 8),        // this network
    v4(10, 0, 0, 8),       // private
    v4(100, 64, 0, 10),    // shared address space (carrier-grade NAT)
    v4(127, 0, 0, 8),      // loopback
    v4(169, 254, 0, 16),   // link-local, cloud metadata
    v4(172, 16, 0, 12),    // private
    v4(192, 0, 0, 24),     // IETF protocol assignments
    v4(192, 168, 0, 16),   // private
    v4(198, 18, 0, 15),    // benchmarking
    v4(224, 0, 0, 4),      // multicast
    v4(240, 0, 0, 4),      // reserved, broadcast
    {{}, 96},                                                      // IPv4-compatible, unspecified, loopback
    {{0, 0x64, 0xFF, 0x9B}, 96},                                   // NAT64
    {{0, 0x64, 0xFF, 0x9B, 0, 1}, 48},                             // local-use NAT64
    {{0x20, 0x02}, 16},                                            // 6to4
    {{0xFC}, 7},                                                   // unique-local
    {{0xFE, 0x80}, 10},                                            // link-local
    {{0xFE, 0xC0}, 10},                                            // site-local (deprecated)
    {{0xFF}, 8},                                                   // multicast
};

bool in_block(const unsigned char (&a)[16], const Block& b) {
    for (unsigned bit = 0; bit < b.prefix; bit += 8) {
        const unsigned n = std::min(8u, b.prefix - bit);
        const auto mask = static_cast<unsigned char>(0xFF << (8 - n));
        if ((a[bit / 8] & mask) != (b.bytes[bit / 8] & mask)) return false;
    }
    return true;
}

}  // namespace

bool is_public_address(const std::string& address) {
    // IPv4 text fills the last four bytes behind the mapped prefix set here; IPv6 text overwrites
    // all sixteen. An IPv6 address that maps an IPv4 one therefore ends up with the same bytes and
    // meets the same blocks. Text that is neither counts as not public.
    unsigned char a[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (::inet_pton(AF_INET, address.c_str(), a + 12) != 1 && ::inet_pton(AF_INET6, address.c_str(), a) != 1)
        return false;
    return std::none_of(std::begin(kRefusedBlocks), std::end(kRefusedBlocks),
                        [&](const Block& b) { return in_block(a, b); });
}

bool address_allowed(const std::string& address, const std::string& host, const FetchPolicy& policy) {
    if (is_public_address(address)) return true;
    // A non-public address needs an exact pattern, for the host or for the address itself. An
    // empty allowed list has none, so it lets public addresses through and no others.
    return exact_pattern_names(policy, lower_ascii(host)) || exact_pattern_names(policy, address);
}

// "text" is always present and is null when no text was extracted.
Json HttpFetchResult::to_value() const {
    Json h = Json::object();
    for (const auto& [k, v] : headers) h[k] = v;
    return Json{{"status", status},       {"headers", std::move(h)},
                {"body", body},           {"text", text ? Json(*text) : Json(nullptr)},
                {"truncated", truncated}, {"bytes", bytes}};
}

// Checks the URL, method and headers before any network use, then makes one pass of the loop per
// hop: resolve, check the addresses, exchange, and either follow the redirect or build the result.
// Scheme and host patterns are checked before each pass, here for the first URL and in the
// redirect branch for later ones.
Result<HttpFetchResult> fetch_blocking(const HttpClient& client, const FetchPolicy& policy, const FetchRequest& req) {
    auto parsed = parse_url(req.url);
    if (!parsed) return fail(parsed.error());
    Url url = std::move(*parsed);
    if (auto ok = check_target(url, policy); !ok) return fail(ok.error());

    std::string method = req.method;
    // The method is compared with upper-case names further down, so "post" has to become POST
    // first.
    for (auto& c : method)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!is_token(method)) return fail(KernelError::invalid_argument("invalid HTTP method"));

    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : req.headers) {
        if (!is_token(name)) return fail(http_error("builder error: invalid HTTP header name", url));
        if (!visible_value(value)) return fail(http_error("builder error: invalid HTTP header value", url));
        headers.emplace_back(name, value);
    }
    std::optional<std::string> body = req.body;

    // Taken once, before the loop, so that a chain of redirects shares one time-out and can't
    // renew it at each hop.
    const auto deadline = platform::deadline_after(Clock::now(), std::max<std::uint64_t>(1, client.settings().timeout_ms));
    const std::uint64_t cap = policy.max_body_bytes;
    // The extra byte shows that the body went past the cap. For the largest cap adding 1 would
    // wrap to 0 and keep nothing, so the cap itself is used.
    const std::uint64_t keep = cap == UINT64_MAX ? cap : cap + 1;
    std::uint64_t redirects = 0;

    for (;;) {
        auto addrs = resolve(url);
        if (!addrs) return fail(addrs.error());
        // Each address must pass, because libcurl may connect to any of those pinned. One private
        // address among public ones refuses the hop.
        for (const auto& a : addrs->addresses) {
            if (!address_allowed(a, url.host, policy)) {
                return fail(KernelError::policy_violation("address " + a + " of host '" + url.host +
                                                          "' is not public and the host is not allowed by name"));
            }
        }
        auto hop = exchange(client, url, *addrs, method, headers, body, keep, deadline);
        if (!hop) return fail(hop.error());

        const long st = hop->status;
        const bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
        if (redirect) {
            // A redirect status without a Location isn't an error; the response is returned as it
            // is.
            if (auto loc = location_of(hop->header_lines)) {
                // With max_redirects 5 the fifth redirect is still followed and the sixth fails; 0
                // refuses the first.
                if (++redirects > client.settings().max_redirects)
                    return fail(http_error("error following redirect: too many redirects", url));
                // The current URL is the base, so a relative Location works.
                auto next = parse_url(*loc, url);
                if (!next) return fail(http_error("error following redirect: invalid location", url));
                if (auto ok = check_target(*next, policy); !ok) return fail(ok.error());
                // 303 turns every method but HEAD into GET, 301 and 302 turn only POST, and 307
                // and 308 keep method and body. A PUT answered with 302 is therefore sent again as
                // PUT with its body, while a POST becomes GET without one.
                if (st == 303 ? method != "HEAD" : (st != 307 && st != 308 && method == "POST")) {
                    method = "GET";
                    body.reset();
                    // These two describe the body that was just dropped.
                    std::erase_if(headers, [](const auto& h) {
                        const auto n = lower_ascii(h.first);
                        return n == "content-type" || n == "content-length";
                    });
                }
                // Credentials given for one origin never travel to another.
                if (!same_origin(url, *next)) {
                    // The headers are erased for good, so a later redirect back to the first
                    // origin doesn't get them again.
                    std::erase_if(headers, [](const auto& h) {
                        const auto n = lower_ascii(h.first);
                        return n == "authorization" || n == "cookie" || n == "proxy-authorization";
                    });
                }
                // Comes last, since the origin test and the errors above still need the old URL.
                url = std::move(*next);
                continue;
            }
        }

        HttpFetchResult out;
        out.status = static_cast<std::uint16_t>(st);
        for (const auto& raw : hop->header_lines) {
            std::string_view line = raw;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
            if (line.empty()) continue;
            auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            const auto value = trim_ws(line.substr(colon + 1));
            // A response header with other bytes in its value is left out and doesn't fail the
            // fetch.
            if (!visible_value(value)) continue;
            // Names are lower-cased, which the content-encoding lookup below relies on. A repeated
            // header keeps only its last value.
            out.headers[lower_ascii(trim_ws(line.substr(0, colon)))] = std::string(value);
        }
        // libcurl decoded the body: the encoding and the compressed length no longer describe it.
        if (auto enc = out.headers.find("content-encoding"); enc != out.headers.end()) {
            const std::string e = lower_ascii(enc->second);
            // Another encoding, such as br, leaves both headers in place.
            if (e == "gzip" || e == "x-gzip" || e == "deflate") {
                out.headers.erase(enc);
                out.headers.erase("content-length");
            }
        }
        const std::uint64_t n = hop->body.size();
        // With a cap of 10 a longer body arrives here as 11 bytes: truncated is set, and bytes is
        // 10.
        const std::uint64_t kept = std::min(n, cap);
        out.truncated = n > cap;
        out.bytes = kept;
        // The cut can fall inside a UTF-8 character, so the conversion comes after it. bytes
        // counts the raw bytes and can differ from the length of body.
        out.body = platform::utf8_lossy(std::string_view(hop->body).substr(0, static_cast<std::size_t>(kept)));
        // Works on the cut body, so the text of a truncated page covers only the part that was
        // kept.
        if (req.extract_text) out.text = html_to_text(out.body);
        return out;
    }
}

// The parameters are taken by value because the coroutine can still be running after the caller's
// own objects are gone.
boost::asio::awaitable<Result<HttpFetchResult>> fetch(std::shared_ptr<HttpClient> client, FetchPolicy policy,
                                                      FetchRequest request) {
    // The work item captures only a pointer into this frame, which lives until the work is done:
    // g++ 12 mishandles init-captures that move coroutine parameters.
    const std::shared_ptr<HttpClient> held = std::move(client);
    const FetchPolicy p = std::move(policy);
    const FetchRequest r = std::move(request);
    const HttpClient* c = held.get();
    const FetchPolicy* pp = &p;
    const FetchRequest* rp = &r;
    co_return co_await platform::offload([c, pp, rp] { return fetch_blocking(*c, *pp, *rp); });
}

}  // namespace halvenor::http_tool
