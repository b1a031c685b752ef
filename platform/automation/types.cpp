/*
 * Compares 128-bit identities, converts them between braced text and binary fields, and turns
 * result codes into short messages. Both parseGuid overloads run the same template, which collects
 * the hex digits into sixteen bytes and then builds the numeric fields from them; formatGuid does
 * the reverse in upper case. Nothing here keeps mutable state, so the functions can be called in
 * any order.
 */
#include "platform/automation/types.h"

#include <cstdio>
#include <cstring>

const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

bool operator==(const GUID& a, const GUID& b)
{
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

// Orders by the three numbers first, then by Data4 as unsigned bytes. This agrees with operator==
// (neither of two equal identities is less than the other) and with the alphabetical order of the
// formatGuid text.
bool operator<(const GUID& a, const GUID& b)
{
    if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
    if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
    if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
    return std::memcmp(a.Data4, b.Data4, sizeof a.Data4) < 0;
}

namespace automation {

namespace {

// Returns -1 for a non-digit. Taking char32_t lets narrow and UTF-16 text share the function; a
// negative char converts to a huge value and so falls outside all three ranges.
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
    // Indexes count the opening brace as 0, so the first eight digits take 1 to 8 and the first
    // dash is at 9. The 36 inner characters less 4 dashes leave 32 digits, exactly filling the 16
    // bytes.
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
        // The even digit assigns the whole byte and the odd one is merged in, so the uninitialised
        // array is never read: "4a" stores 0x40, then 0x4a.
        if (nibbles % 2 == 0)
            bytes[nibbles / 2] = static_cast<std::uint8_t>(v << 4);
        else
            bytes[nibbles / 2] |= static_cast<std::uint8_t>(v);
        ++nibbles;
    }
    GUID g;
    // Shifts make the first text byte the most significant on any host: "00112233" becomes
    // 0x00112233. Data4 is copied unshifted because it is already in text order.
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
    // The text is 38 characters plus the terminator, so 40 bytes suffice as long as the format
    // stays unchanged.
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

}  // namespace automation

namespace automation {

std::string resultText(HRESULT hr)
{
    struct Text {
        HRESULT code;
        const char* text;
    };
    static constexpr Text texts[] = {
        {S_OK, "success"},
        {S_FALSE, "success (false)"},
        {E_NOTIMPL, "not implemented"},
        {E_NOINTERFACE, "interface not supported"},
        {E_POINTER, "null pointer"},
        {E_FAIL, "unspecified failure"},
        {E_UNEXPECTED, "unexpected failure"},
        {E_OUTOFMEMORY, "out of memory"},
        {E_INVALIDARG, "invalid argument"},
        {E_ACCESSDENIED, "access denied"},
        {CLASS_E_NOAGGREGATION, "class cannot be aggregated"},
        {CLASS_E_CLASSNOTAVAILABLE, "class not available from this module"},
        {REGDB_E_CLASSNOTREG, "class not registered"},
        {REGDB_E_READREGDB, "registry cannot be read"},
        {REGDB_E_WRITEREGDB, "registry cannot be written"},
        {REGDB_E_KEYMISSING, "registry key missing"},
        {CO_E_NOTINITIALIZED, "runtime not initialised on this thread"},
        {CO_E_CLASSSTRING, "class name not registered"},
        {CO_E_DLLNOTFOUND, "module cannot be loaded"},
        {CO_E_ERRORINDLL, "module lacks an entry point"},
        {DISP_E_UNKNOWNINTERFACE, "unknown interface"},
        {DISP_E_MEMBERNOTFOUND, "member not found"},
        {DISP_E_PARAMNOTFOUND, "parameter not found"},
        {DISP_E_TYPEMISMATCH, "type mismatch"},
        {DISP_E_UNKNOWNNAME, "unknown name"},
        {DISP_E_NONAMEDARGS, "named arguments not supported"},
        {DISP_E_BADVARTYPE, "bad value type"},
        {DISP_E_EXCEPTION, "the member failed"},
        {DISP_E_OVERFLOW, "value out of range"},
        {DISP_E_BADINDEX, "bad index"},
        {DISP_E_BADPARAMCOUNT, "wrong number of arguments"},
        {TYPE_E_INVDATAREAD, "type library data cannot be read"},
        {TYPE_E_ELEMENTNOTFOUND, "element not found in the type library"},
        {TYPE_E_LIBNOTREGISTERED, "type library not registered"},
        {TYPE_E_CANTLOADLIBRARY, "type library cannot be loaded"},
        {CONNECT_E_NOCONNECTION, "no such connection"},
        {CONNECT_E_ADVISELIMIT, "too many connections"},
        {CONNECT_E_CANNOTCONNECT, "the sink does not implement the event interface"},
    };
    // Linear search; a code without an entry falls through to the hex form below.
    for (const Text& t : texts)
        if (t.code == hr) return t.text;
    char buf[24];
    // The cast prints the bit pattern of a negative code, so -1 gives "error 0xFFFFFFFF": 16
    // characters and a terminator, within the buffer.
    std::snprintf(buf, sizeof buf, "error 0x%08X", static_cast<unsigned>(hr));
    return buf;
}

}  // namespace automation
