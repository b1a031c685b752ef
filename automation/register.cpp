/*
 * Registers and unregisters shared objects by loading each one and calling its own entry point,
 * and keeps the path of the C interface in the registry. registerLibraryComponents drives the
 * rest: it looks up the C interface with automationLibraryPath, hands each module to
 * registerComponent and lets recordAutomationLibrary store or drop the path. Results are
 * HRESULT-style integers in which a negative value means failure, and the messages go to the
 * caller's stream.
 */
#include "automation/register.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/automation/registry.h"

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
    // RTLD_NOW resolves the functions the module needs while it loads, so a missing one is
    // reported here with dlerror's text instead of ending the process inside the entry point.
    void* handle = ::dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        out << "cannot load " << modulePath << ": " << (why ? why : "unknown error") << "\n";
        return kDllNotFound;
    }
    using EntryFn = int32_t (*)();
    auto fn = reinterpret_cast<EntryFn>(::dlsym(handle, entry));
    // Stands as the result when the entry point is missing; otherwise the else-if below replaces
    // it with the entry point's own code. Any value from 0 up counts as success, so 1 (S_FALSE)
    // does too.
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

std::string automationLibraryPath(const std::string& componentDir)
{
    namespace fs = std::filesystem;
    // The error_code overloads keep a failing path from throwing: such a candidate is passed over
    // and the next one is tried.
    std::error_code ec;
    for (const fs::path& p : {fs::path(componentDir) / kAutomationLibraryName, fs::path(AL_AUTOMATION_LIBRARY_BUILT)}) {
        if (!fs::is_regular_file(p, ec)) continue;
        fs::path full = fs::weakly_canonical(fs::absolute(p, ec), ec);
        if (!ec) return full.string();
    }
    return {};
}

int recordAutomationLibrary(const std::string& libraryPath, bool unregister, std::ostream& out)
{
    automation::Registry registry;
    std::string why;
    const HRESULT hr = registry.update(
        [&](automation::RegistryTree& tree) {
            if (!unregister && !libraryPath.empty()) {
                tree.setValue(kAutomationLibraryKey, kAutomationLibraryValue, libraryPath);
                return S_OK;
            }
            tree.deleteValue(kAutomationLibraryKey, kAutomationLibraryValue);
            // The keys go with their last value, so unregistering leaves nothing behind.
            std::string key = kAutomationLibraryKey;
            // With nothing else stored, this deletes Software\TarnAudioLibrary2, then Software,
            // and ends at the empty string. A key that still has a subkey or a value stops the
            // climb, so entries of other programs stay.
            while (!key.empty() && tree.hasKey(key) && tree.subkeys(key).empty() && tree.valueNames(key).empty()) {
                tree.deleteTree(key);
                const std::size_t cut = key.rfind('\\');
                key = cut == std::string::npos ? std::string() : key.substr(0, cut);
            }
            return S_OK;
        },
        &why);
    if (hr < 0)
        out << "cannot record the C interface in " << registry.path() << ": " << (why.empty() ? hex(hr) : why) << "\n";
    else if (!libraryPath.empty())
        out << (unregister ? "unregistered " : "registered ") << libraryPath << " (the C interface for other languages)\n";
    return hr;
}

int registerLibraryComponents(const std::string& componentDir, bool unregister, std::ostream& out)
{
    const std::string library = componentDir + "/" + kLibraryModuleName;
    const std::string mediaTag = componentDir + "/" + kMediaTagModuleName;
    const std::string capi = automationLibraryPath(componentDir);
    if (capi.empty() && !unregister)
        out << "no " << kAutomationLibraryName << " in " << componentDir
            << ": clients in other languages must be told where it is (AUDIOLIB_AUTOMATION_LIBRARY)\n";
    if (unregister) {
        if (int hr = recordAutomationLibrary(capi, true, out); hr < 0) return hr;
    }
    // Registering gives {media tag, library} and unregistering {library, media tag}, so the
    // component is registered for as long as the library objects that create it are.
    const std::string order[2] = {unregister ? library : mediaTag, unregister ? mediaTag : library};
    for (const std::string& module : order) {
        int hr = registerComponent(module, unregister, out);
        if (hr < 0) return hr;
    }
    if (!unregister) return recordAutomationLibrary(capi, false, out);
    return 0;
}

}  // namespace audiolibrary2
