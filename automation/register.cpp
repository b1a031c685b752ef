#include "automation/register.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace audiolibrary2 {

namespace {

constexpr int32_t kDllNotFound = static_cast<int32_t>(0x800401F8u);  // CO_E_DLLNOTFOUND
constexpr int32_t kErrorInDll = static_cast<int32_t>(0x800401F9u);   // CO_E_ERRORINDLL

std::string hex(int32_t code)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(code));
    return buf;
}

}  // namespace

int registerComponent(const std::string& modulePath, bool unregister, std::ostream& out)
{
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    void* handle = ::dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        out << "cannot load " << modulePath << ": " << (why ? why : "unknown error") << "\n";
        return kDllNotFound;
    }
    using EntryFn = int32_t (*)();
    auto fn = reinterpret_cast<EntryFn>(::dlsym(handle, entry));
    int32_t hr = kErrorInDll;
    if (!fn)
        out << modulePath << " has no " << entry << "\n";
    else if ((hr = fn()) >= 0)
        out << (unregister ? "unregistered " : "registered ") << modulePath << "\n";
    else
        out << entry << " of " << modulePath << " failed: " << hex(hr) << "\n";
    ::dlclose(handle);
    return hr;
}

std::string componentDirectory()
{
    const char* dir = std::getenv("AUDIOLIB_COMPONENT_DIR");
    return dir && *dir ? dir : AL_COMPONENT_BUILD_DIR;
}

int registerLibraryComponents(const std::string& componentDir, bool unregister, std::ostream& out)
{
    const std::string library = componentDir + "/" + kLibraryModuleName;
    const std::string mediaTag = componentDir + "/" + kMediaTagModuleName;
    const std::string order[2] = {unregister ? library : mediaTag, unregister ? mediaTag : library};
    for (const std::string& module : order) {
        int hr = registerComponent(module, unregister, out);
        if (hr < 0) return hr;
    }
    return 0;
}

}  // namespace audiolibrary2
