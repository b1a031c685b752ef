#include "web/guard.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

std::string makeWriteToken() {
    unsigned char bytes[16];
    std::ifstream random("/dev/urandom", std::ios::binary);
    if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
        throw std::runtime_error("cannot read /dev/urandom for the write token");
    }
    std::string token;
    char hex[3];
    for (unsigned char b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        token += hex;
    }
    return token;
}

namespace {

// A constant-time comparison: the time taken tells nothing of the token.
bool sameToken(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

bool hostAllowed(const std::string& host, const std::string& bound) {
    const size_t colon = bound.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string port = bound.substr(colon);
    // Served on every address, the server cannot know the names it is
    // reached by: any of them on its port will do (writes still need the token).
    const bool everywhere = bound.rfind("0.0.0.0:", 0) == 0 || bound.rfind("[::]:", 0) == 0;
    if (everywhere) return host.size() > port.size() && host.compare(host.size() - port.size(), port.size(), port) == 0;
    // localhost names the loopback server too.
    const bool loopback = bound.rfind("127.", 0) == 0 || bound.rfind("[::1]", 0) == 0;
    return host == bound || (loopback && host == "localhost" + port);
}

std::string refuseWrite(const std::string& host, const std::string& origin, const std::string& token,
                        const std::string& expected, const std::string& bound) {
    if (!hostAllowed(host, bound)) return "the request was not sent to this server's address";
    if (!origin.empty() && origin != "http://" + host) return "a write must come from the server's own page";
    if (!sameToken(token, expected)) return "a write needs the page's token";
    return {};
}
