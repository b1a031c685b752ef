#include "platform/automation/types.h"

#include <cstdio>
#include <cstring>

const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

bool operator==(const GUID& a, const GUID& b)
{
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

bool operator<(const GUID& a, const GUID& b)
{
    if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
    if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
    if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
    return std::memcmp(a.Data4, b.Data4, sizeof a.Data4) < 0;
}

namespace automation {

namespace {

int hexValue(char32_t c)
{
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

template <class Str>
std::optional<GUID> parseAny(const Str& text)
{
    // {8-4-4-4-12}
    if (text.size() != 38 || text[0] != '{' || text[37] != '}') return std::nullopt;
    static const int dashes[] = {9, 14, 19, 24};
    std::uint8_t bytes[16];
    int nibbles = 0;
    for (std::size_t i = 1; i < 37; ++i) {
        bool dash = false;
        for (int d : dashes)
            if (static_cast<int>(i) == d) dash = true;
        if (dash) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        int v = hexValue(static_cast<char32_t>(text[i]));
        if (v < 0) return std::nullopt;
        if (nibbles % 2 == 0)
            bytes[nibbles / 2] = static_cast<std::uint8_t>(v << 4);
        else
            bytes[nibbles / 2] |= static_cast<std::uint8_t>(v);
        ++nibbles;
    }
    GUID g;
    g.Data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
    g.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    g.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    std::memcpy(g.Data4, bytes + 8, 8);
    return g;
}

}  // namespace

std::optional<GUID> parseGuid(std::string_view text) { return parseAny(text); }
std::optional<GUID> parseGuid(std::u16string_view text) { return parseAny(text); }

std::string formatGuid(const GUID& g)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

}  // namespace automation
