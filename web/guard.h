// What a write must show so that no other web site open in the same browser
// can change the library: it comes from the server's own page (its Origin,
// when sent, names the host the request was sent to, and so does its Host
// header) and carries the token the page was given (X-Audiolib-Token). The
// token is made at start from the system's random source and lives only in
// memory and in the page.
#pragma once

#include <string>

// 32 hexadecimal digits from /dev/urandom.
std::string makeWriteToken();

// Whether a request with that Host header was sent to the address the
// server listens on (bound, "address:port"); a page served under another
// name that resolves to this machine is refused (DNS rebinding).
bool hostAllowed(const std::string& host, const std::string& bound);

// Empty when a write with these headers may go on; otherwise why not.
// host: the Host header; origin: the Origin header (empty when absent);
// token: the X-Audiolib-Token header; expected: the server's token;
// bound: the address:port the server listens on.
std::string refuseWrite(const std::string& host, const std::string& origin, const std::string& token,
                        const std::string& expected, const std::string& bound);
