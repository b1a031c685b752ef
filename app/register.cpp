/*
 * Runs the registration routine with its report collected in a string, and throws that report,
 * without its closing newlines, when the result is not zero.
 */
#include "app/register.h"

#include <sstream>

#include "app/error.h"
#include "automation/register.h"

std::string registerComponents(bool unregister) {
    std::ostringstream out;
    const int rc = audiolibrary2::registerLibraryComponents(audiolibrary2::componentDirectory(), unregister, out);
    std::string text = out.str();
    if (rc != 0) {
        while (!text.empty() && text.back() == '\n') text.pop_back();
        throwFailed(text.empty() ? "registration failed" : text);
    }
    return text;
}
