/*
 * Writes JSON values as text and parses them back so that bytes which are not UTF-8 survive the
 * round trip. Writing uses the library's own dump while every text is valid, and otherwise a
 * writer of the same layout that escapes the stray bytes. Parsing first rewrites those escapes
 * into a NUL-and-digits form the JSON parser accepts, then turns that form back into bytes in the
 * parsed value. The two halves of parsing must agree on this marker.
 */
#include "app/jsontext.h"

#include <cstdio>

#include "platform/text.h"

namespace {

// Checks keys as well as values, at every depth; numbers, booleans and null hold no text and pass.
bool allTextsValid(const ojson& j) {
    if (j.is_string()) return isValidUtf8(j.get_ref<const std::string&>());
    if (j.is_object()) {
        for (const auto& [key, value] : j.items()) {
            if (!isValidUtf8(key) || !allTextsValid(value)) return false;
        }
    } else if (j.is_array()) {
        for (const ojson& e : j) {
            if (!allTextsValid(e)) return false;
        }
    }
    return true;
}

std::string hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

void writeString(std::string& out, std::string_view text) {
    out.push_back('"');
    size_t i = 0;
    while (i < text.size()) {
        // Printable ASCII other than the two escaped characters goes in runs.
        size_t run = i;
        while (run < text.size()) {
            const auto c = static_cast<unsigned char>(text[run]);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
            run++;
        }
        if (run > i) {
            out.append(text.substr(i, run - i));
            i = run;
            continue;
        }
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x80) {
            if (const size_t len = utf8CharLength(text, i); len > 0) {
                out.append(text.substr(i, len));
                i += len;
            } else {
                out += "\\u" + hex4(0xDC00u + b);
                i++;
            }
            continue;
        }
        switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (b < 0x20) {
                out += "\\u" + hex4(b);
            } else {
                out.push_back(static_cast<char>(b));
            }
        }
        i++;
    }
    out.push_back('"');
}

// The layout ojson::dump gives, with texts written by writeString.
void write(std::string& out, const ojson& j, int indent, int depth) {
    // Does nothing for a negative indent, which gives the compact form; with indent 2, level 3
    // begins its line with 6 spaces.
    auto newline = [&](int level) {
        if (indent < 0) return;
        out.push_back('\n');
        out.append(static_cast<size_t>(indent * level), ' ');
    };
    if (j.is_string()) {
        writeString(out, j.get_ref<const std::string&>());
    } else if (j.is_object() && !j.empty()) {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, value] : j.items()) {
            if (!first) out.push_back(',');
            first = false;
            newline(depth + 1);
            writeString(out, key);
            out += indent < 0 ? ":" : ": ";
            write(out, value, indent, depth + 1);
        }
        newline(depth);
        out.push_back('}');
    } else if (j.is_array() && !j.empty()) {
        out.push_back('[');
        bool first = true;
        for (const ojson& e : j) {
            if (!first) out.push_back(',');
            first = false;
            newline(depth + 1);
            write(out, e, indent, depth + 1);
        }
        newline(depth);
        out.push_back(']');
    } else {
        // Numbers, booleans, null and empty containers have no text to escape, so dump can write
        // them.
        out += j.dump();
    }
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Texts hold a byte b of an escape \udcXX as NUL followed by its two hex
// digits while the JSON parser reads them (a real NUL as NUL "00").
void restoreBytes(ojson& j) {
    if (j.is_string()) {
        std::string& text = j.get_ref<std::string&>();
        if (text.find('\0') == std::string::npos) return;
        std::string out;
        for (size_t i = 0; i < text.size(); i++) {
            // Checking both digits first keeps stoi from throwing. NUL "e9" becomes the byte 0xE9
            // and NUL "00" a single NUL; the digits are skipped so they are not copied as text.
            if (text[i] == '\0' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
                out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
                i += 2;
            } else {
                out.push_back(text[i]);
            }
        }
        text = std::move(out);
    } else if (j.is_structured()) {
        for (ojson& e : j) restoreBytes(e);
    }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) { writeString(out, text); }

std::string jsonText(const ojson& j, int indent) {
    // dump throws on a string that is not UTF-8, so one such text anywhere sends the whole value
    // through write.
    if (allTextsValid(j)) return j.dump(indent);
    std::string out;
    write(out, j, indent, 0);
    return out;
}

ojson parseJsonText(const std::string& text) {
    // Outside strings a backslash is a syntax error the parser reports as it is.
    std::string prepared;
    prepared.reserve(text.size());
    bool inString = false;
    bool afterHigh = false;  // the escape before was a high surrogate: a low one after it pairs
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (!inString) {
            if (c == '"') inString = true;
            prepared.push_back(c);
            continue;
        }
        if (c == '"') {
            inString = false;
            afterHigh = false;
            // An escape cut short or with a wrong digit fails this test and is passed on unchanged
            // for the parser to reject.
            prepared.push_back(c);
        } else if (c == '\\' && i + 1 < text.size() && text[i + 1] == 'u' && i + 5 < text.size() &&
                   isHex(text[i + 2]) && isHex(text[i + 3]) && isHex(text[i + 4]) && isHex(text[i + 5])) {
            const unsigned unit = static_cast<unsigned>(std::stoul(text.substr(i + 2, 4), nullptr, 16));
            if (unit >= 0xDC80 && unit <= 0xDCFF && !afterHigh) {
                prepared += "\\u0000" + hex4(unit - 0xDC00).substr(2);
            } else if (unit == 0) {
                // A real NUL gets the digits 00, so that an "e9" following it in the text is not
                // taken for the digits of a byte.
                prepared += "\\u000000";
            } else {
                prepared.append(text, i, 6);
            }
            afterHigh = unit >= 0xD800 && unit <= 0xDBFF;
            i += 5;
        } else if (c == '\\' && i + 1 < text.size()) {
            prepared.push_back(c);
            prepared.push_back(text[++i]);
            afterHigh = false;
        } else {
            prepared.push_back(c);
            afterHigh = false;
        }
    }
    ojson j = ojson::parse(prepared);
    restoreBytes(j);
    return j;
}
