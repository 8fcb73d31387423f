// Who may use the page: the checks every request passes before it is
// served. Pure functions of the request's headers, kept apart from the
// server so that each rule can be tested by itself.
//
// - The token: a random secret printed with the URL. A request shows it as
//   the `token` query parameter (the printed URL), the X-Kiv-Token header
//   (the page's own requests) or the cookie the first answer set (HttpOnly,
//   SameSite=Strict). A request that changes something (POST) must carry it
//   in the header: a cookie alone, which a browser adds by itself, is not
//   enough.
// - Host: the name the browser asked for must be an IP address literal or
//   `localhost` (or, when serving beyond this machine, this machine's own
//   name), with the port served. A page of another site whose name was made
//   to resolve to this machine (DNS rebinding) asks with its own name and is
//   refused.
// - Origin: when a browser sends one, it is this server's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::web {

struct Gate {
  std::string token;
  std::uint16_t port = 0;
  bool remote = false;         // serving beyond loopback (--allow-remote)
  std::string machine_name;    // accepted as a Host name when `remote`
};

// 32 random bytes as 64 hexadecimal digits.
std::string make_token();

// Compares in time independent of where they differ.
bool same_token(std::string_view expected, std::string_view given) noexcept;

// The Host header `host` names this server (see above).
bool host_allowed(const Gate& gate, std::string_view host);

// The Origin header `origin` (absent: nullopt, allowed) is "http://" + the
// request's Host.
bool origin_allowed(std::string_view host, const std::optional<std::string>& origin);

// The value of cookie `name` in a Cookie header.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name);

// The cookie's name: one per port, as browsers keep cookies per host, not
// per port, and two pages on two ports must not overwrite each other's.
std::string cookie_name(std::uint16_t port);

// True when `address` (an IP literal, or a name) is a loopback address:
// 127.0.0.0/8, ::1 or `localhost`.
bool is_loopback_address(std::string_view address);

}  // namespace kiv::web
