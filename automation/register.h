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

// The modules this folder builds, as installed beside each other: the library
// objects and the media-information component they create.
inline constexpr const char* kLibraryModuleName = "libaudiolibrary2.so";
inline constexpr const char* kMediaTagModuleName = "libmediatagreader.so";

}  // namespace audiolibrary2
