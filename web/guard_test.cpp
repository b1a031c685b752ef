// Which requests may read and which may write, by their headers.
#include "web/guard.h"

#include <gtest/gtest.h>

namespace {

// Runs each host and bound pair through hostAllowed. When serving everywhere, the host must end in
// the bound port and be longer than it: "music.lan:80" does not end in ":8765", and ":8765" has no
// name before the port.
TEST(Guard, OnlyTheAddressServedIsAValidHost) {
    const struct {
        const char* host;
        const char* bound;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:8765", "127.0.0.1:8765", true},
        {"localhost:8765", "127.0.0.1:8765", true},
        {"localhost:8766", "127.0.0.1:8765", false},
        {"127.0.0.1:8766", "127.0.0.1:8765", false},
        {"evil.example:8765", "127.0.0.1:8765", false},  // a name rebound to the loopback
        {"evil.example", "127.0.0.1:8765", false},
        {"", "127.0.0.1:8765", false},
        {"[::1]:8765", "[::1]:8765", true},
        {"192.168.1.5:8765", "192.168.1.5:8765", true},
        {"localhost:8765", "192.168.1.5:8765", false},
        {"music.lan:8765", "0.0.0.0:8765", true},  // served everywhere: any name on its port
        {"music.lan:80", "0.0.0.0:8765", false},
        {":8765", "0.0.0.0:8765", false},
    };
    for (const auto& c : cases) EXPECT_EQ(hostAllowed(c.host, c.bound), c.allowed) << c.host << " for " << c.bound;
}

// Each row runs through refuseWrite, where an empty answer means the write may go on. The refused
// rows each break one condition: the last has a matching Origin and the right token, so only its
// Host refuses it. The token cut by one character fails on its length of 31, while the 32 zeros
// pass the length check and fail on content.
TEST(Guard, AWriteNeedsItsOwnOriginAndTheToken) {
    const std::string token = makeWriteToken();
    // Sixteen random bytes, two hexadecimal digits each.
    EXPECT_EQ(token.size(), 32u);
    // A second call draws fresh bytes, so a constant token would fail here.
    EXPECT_NE(token, makeWriteToken());
    const std::string bound = "127.0.0.1:8765";
    const struct {
        const char* host;
        const char* origin;
        std::string token;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:8765", "http://127.0.0.1:8765", token, true},
        {"127.0.0.1:8765", "", token, true},  // no browser page sends none: a local client
        {"localhost:8765", "http://localhost:8765", token, true},
        {"127.0.0.1:8765", "http://evil.example", token, false},
        {"127.0.0.1:8765", "http://localhost:8765", token, false},  // Origin and Host must agree
        {"127.0.0.1:8765", "null", token, false},
        {"127.0.0.1:8765", "http://127.0.0.1:8765", "", false},
        {"127.0.0.1:8765", "http://127.0.0.1:8765", token.substr(1), false},
        {"127.0.0.1:8765", "http://127.0.0.1:8765", std::string(32, '0'), false},
        {"evil.example:8765", "http://evil.example:8765", token, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refuseWrite(c.host, c.origin, c.token, token, bound).empty(), c.allowed)
            << c.host << " " << c.origin << " " << c.token;
    }
}

}  // namespace
