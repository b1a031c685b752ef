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

// The runtime's C interface, which clients in other languages load: the one
// in componentDir when it is there, else the one this build made; "" when
// neither exists.
inline constexpr const char* kAutomationLibraryName = "libaudiolib_automation.so";
std::string automationLibraryPath(const std::string& componentDir);

// Where registration records the C interface's absolute path, so that a
// client finds it without being told.
inline constexpr const char* kAutomationLibraryKey = "Software\\TarnAudioLibrary2";
inline constexpr const char* kAutomationLibraryValue = "AutomationLibrary";

// Records (or, with unregister, removes) the location of the C interface at
// libraryPath; an empty path removes any location recorded before. Returns
// a result code (0 success).
int recordAutomationLibrary(const std::string& libraryPath, bool unregister, std::ostream& out);

// Both modules of componentDir: the component first, then the library
// objects, then the location of the C interface; unregistering goes the
// other way. Stops at the first failure and returns its code (0 when all
// succeeded). A missing C interface is said on `out` and is no failure:
// clients in C++ do not need it.
int registerLibraryComponents(const std::string& componentDir, bool unregister, std::ostream& out);

}  // namespace audiolibrary2
