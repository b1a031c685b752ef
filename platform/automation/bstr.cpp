/*
 * Allocates strings as one malloc block holding an 8-byte header, the UTF-16 units and a closing
 * NUL, and hands out the address of the units. Length and release work back from that address, so
 * they accept only null or pointers made here. The automation helpers convert to and from views
 * and UTF-8 on top of this.
 */
#include "platform/automation/bstr.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/text.h"

namespace {

// Header before the characters: the byte length, padded so the characters stay
// aligned for any use a caller may make of the block.
constexpr std::size_t kHeader = 8;

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* text, UINT length)
{
    // Keeps the byte count within the 32-bit prefix.
    constexpr std::size_t maxUnits = (std::numeric_limits<std::uint32_t>::max() / 2) - kHeader;
    if (length > maxUnits) return nullptr;
    std::size_t bytes = std::size_t{length} * sizeof(OLECHAR);
    auto* block = static_cast<unsigned char*>(std::malloc(kHeader + bytes + sizeof(OLECHAR)));
    if (!block) return nullptr;
    std::uint32_t stored = static_cast<std::uint32_t>(bytes);
    std::memset(block, 0, kHeader);
    // The length fills the last four header bytes: "ab" stores 4 at offset 4, with its characters
    // from offset 8.
    std::memcpy(block + kHeader - sizeof stored, &stored, sizeof stored);
    auto* chars = reinterpret_cast<OLECHAR*>(block + kHeader);
    if (text)
        std::memcpy(chars, text, bytes);
    else
        std::memset(chars, 0, bytes);
    chars[length] = 0;
    return chars;
}

BSTR SysAllocString(const OLECHAR* text)
{
    if (!text) return nullptr;
    std::size_t n = std::char_traits<OLECHAR>::length(text);
    if (n > std::numeric_limits<UINT>::max()) return nullptr;
    return SysAllocStringLen(text, static_cast<UINT>(n));
}

UINT SysStringLen(BSTR text)
{
    if (!text) return 0;
    std::uint32_t stored;
    std::memcpy(&stored, reinterpret_cast<unsigned char*>(text) - sizeof stored, sizeof stored);
    return stored / sizeof(OLECHAR);
}

void SysFreeString(BSTR text)
{
    if (text) std::free(reinterpret_cast<unsigned char*>(text) - kHeader);
}

namespace automation {

BSTR allocBstr(std::u16string_view text)
{
    if (text.size() > std::numeric_limits<UINT>::max()) return nullptr;
    BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return b;
}

// Borrows the characters, so the view must not outlive the BSTR. Embedded NULs are kept.
std::u16string_view bstrView(BSTR text) { return text ? std::u16string_view(text, SysStringLen(text)) : std::u16string_view(); }

BSTR bstrFromUtf8(std::string_view text) { return allocBstr(utf8ToUtf16(text)); }

std::string bstrToUtf8(BSTR text) { return utf16ToUtf8(bstrView(text)); }

}  // namespace automation
