// Registration of a component module the way a registration tool does it:
// load the shared object, call its DllRegisterServer (or
// DllUnregisterServer), unload it. For hosts such as the audiolib program.
#pragma once

#include <ostream>
#include <string>

namespace audiolibrary2 {

// Registers (or, with unregister, unregisters) the module at modulePath in
// the registry ($AUDIOLIB_REGISTRY, ...). Says what it did on `out`, or why it
// failed. Returns the entry point's result code (0 success), or a negative
// code when the module cannot be loaded or lacks the entry point.
int registerComponent(const std::string& modulePath, bool unregister, std::ostream& out);

// The modules this folder builds, kept beside each other: the library
// objects and the media-information component they create.
inline constexpr const char* kLibraryModuleName = "libaudiolibrary2.so";
inline constexpr const char* kMediaTagModuleName = "libmediatagreader.so";

// Where those modules are: $AUDIOLIB_COMPONENT_DIR if set and not empty,
// else the folder they were built in.
std::string componentDirectory();

// Both modules of componentDir: the component first, then the library
// objects; unregistering goes the other way. Stops at the first failure and
// returns its code (0 when both succeeded).
int registerLibraryComponents(const std::string& componentDir, bool unregister, std::ostream& out);

}  // namespace audiolibrary2
