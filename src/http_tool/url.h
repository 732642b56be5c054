#pragma once
// An absolute-URL parser that gives the host exactly as a browser's URL parser would: percent-decoded,
// mapped through IDNA (UTS #46, nontransitional) and lower-cased, IPv4 in every number form a browser
// accepts ("2130706433", "0x7f.1") serialised as dotted decimal, IPv6 compressed and bracketed. The
// fetch checks its policy on this host and connects to it, so the two can never disagree.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace halvenor::http_tool {

enum class HostKind : std::uint8_t { None, Domain, Ipv4, Ipv6, Opaque, Empty };

struct Url {
    std::string scheme;  // lower case, without ':'
    std::string username;
    std::string password;
    HostKind host_kind = HostKind::None;
    std::string host;                   // serialised; an IPv6 address with its brackets
    std::optional<std::uint16_t> port;  // absent when default or not given
    std::string path;                   // serialised, percent-encoded
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const;
    std::uint16_t effective_port() const;  // the explicit port or the scheme's default
    std::string href() const;
    // href() without user name, password and fragment: what error texts and logs may show.
    std::string redacted() const;
    // The address text of an IP host (no brackets).
    std::string ip_text() const;
};

// Failures are InvalidArgument with the parser's message ("relative URL without a base", ...).
Result<Url> parse_url(std::string_view input);
// A reference (such as a Location header) against a base URL.
Result<Url> parse_url(std::string_view input, const Url& base);

// The host parser alone: a host as it appears in a URL (IPv6 with brackets).
Result<std::string> parse_host(std::string_view input, HostKind* kind = nullptr);

}  // namespace halvenor::http_tool
