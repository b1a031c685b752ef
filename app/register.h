// Registration of the automation components (the library objects and the
// media-information component) in the registry file; no library is opened.
#pragma once

#include <string>

// Registers, or with unregister removes, both components; returns what was
// done, one line per module. failed: a module cannot be loaded or its entry
// point fails (the message says which).
std::string registerComponents(bool unregister);
