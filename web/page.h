// The one page of the server: HTML, CSS and JavaScript written by hand (no
// build step) in web/page/, built into the binary.
#pragma once

#include <string>
#include <string_view>

// The page with the write token in its head, where the script finds it.
std::string pageHtml(const std::string& token);
std::string_view pageScript();
std::string_view pageStyle();
