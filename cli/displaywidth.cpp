#include "cli/displaywidth.h"

#include "app/unicode.h"

size_t displayWidth(std::string_view utf8) {
    // Plain ASCII, as most of a library is: one column per printable
    // character, none for a control character; nothing to look up.
    size_t width = 0;
    for (unsigned char c : utf8) {
        if (c >= 0x80) return unicodeDisplayWidth(utf8);
        width += c >= 0x20 && c < 0x7F ? 1 : 0;
    }
    return width;
}

std::string padToWidth(const std::string& text, size_t width) {
    const size_t w = displayWidth(text);
    return w >= width ? text : text + std::string(width - w, ' ');
}
