/*
 * Fetches two entry points from a module once per process and answers through them. When that
 * fails, folding throws, while width falls back to counting characters.
 */
#include "app/unicode.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "platform/module.h"

namespace {

constexpr const char* moduleName = "libaudiolib-unicode.so";

struct Entries {
    audiolibUnicodeFoldEntry fold = nullptr;
    audiolibUnicodeWidthEntry width = nullptr;
};

const Entries& entries() {
    static std::once_flag once;
    static Entries e;
    // Concurrent first callers wait for one load, and a failed lookup is kept, so its message is
    // printed once.
    std::call_once(once, [] {
        std::string why;
        e.fold = reinterpret_cast<audiolibUnicodeFoldEntry>(
            osProgramModuleSymbol(moduleName, AL_UNICODE_MODULE_BUILT, "audiolibUnicodeFold", why));
        if (e.fold != nullptr) {
            e.width = reinterpret_cast<audiolibUnicodeWidthEntry>(
                osProgramModuleSymbol(moduleName, AL_UNICODE_MODULE_BUILT, "audiolibUnicodeWidth", why));
        }
        // Both or neither: width is looked up only after fold was found, and a missing width
        // clears fold.
        if (e.width == nullptr) {
            e.fold = nullptr;
            std::fprintf(stderr, "cannot load the Unicode component %s: %s\n", moduleName, why.c_str());
        }
    });
    return e;
}

}  // namespace

std::string unicodeFold(std::string_view utf8) {
    std::string out;
    const Entries& e = entries();
    if (e.fold == nullptr || !e.fold(utf8.data(), utf8.size(), &out)) {
        throw std::runtime_error("the Unicode data of ICU cannot be loaded");
    }
    return out;
}

size_t unicodeDisplayWidth(std::string_view utf8) {
    const Entries& e = entries();
    if (e.width != nullptr) return e.width(utf8.data(), utf8.size());
    size_t characters = 0;
    // Skips UTF-8 continuation bytes (10xxxxxx), so the two bytes C3 A9 count as one.
    for (unsigned char c : utf8) characters += (c & 0xC0) != 0x80 ? 1 : 0;
    return characters;
}
