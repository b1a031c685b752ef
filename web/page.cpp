/*
 * Serves the embedded page texts, putting the write token into a fresh copy of the HTML on each
 * call.
 */
#include "web/page.h"

// Generated at build time from web/page/ (cmake/embed_text.cmake).
std::string_view embeddedPageHtml();
std::string_view embeddedPageScript();
std::string_view embeddedPageStyle();

std::string pageHtml(const std::string& token) {
    std::string html(embeddedPageHtml());
    static const std::string marker = "@WRITE_TOKEN@";
    const size_t at = html.find(marker);
    // Only the first marker is replaced; without one the page goes out unchanged.
    if (at != std::string::npos) html.replace(at, marker.size(), token);
    return html;
}

std::string_view pageScript() { return embeddedPageScript(); }
std::string_view pageStyle() { return embeddedPageStyle(); }
