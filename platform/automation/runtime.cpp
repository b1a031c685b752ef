/*
 * Finds classes and type libraries through the registry and loads the modules that provide them.
 * Lookups read the registry file afresh, turn a name or id into a key and take the module path
 * from its value. Loaded modules sit in one table for the process, guarded by a mutex, and are
 * reused until CoFreeUnusedLibraries finds them idle. CoGetClassObject, and CoCreateInstance
 * through it, need an earlier CoInitialize on the same thread.
 */
#include "platform/automation/runtime.h"

#include <dlfcn.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "platform/automation/module_exports.h"
#include "platform/automation/registry.h"
#include "platform/automation/typelib.h"
#include "platform/text.h"

namespace {

// Counts the open CoInitialize calls of each thread separately, so one thread's call does nothing
// for another.
thread_local int threadInits = 0;

// A function pointer is null when the module does not export that function; callers must test it
// before use.
struct LoadedModule {
    void* handle = nullptr;
    automation::DllGetClassObjectFn getClassObject = nullptr;
    automation::DllCanUnloadNowFn canUnloadNow = nullptr;
    automation::DllGetResourceFn getResource = nullptr;
};

// The static is made on first use, so the mutex is ready even when a call comes from another
// file's static initializer.
std::mutex& modulesMutex()
{
    static std::mutex m;
    return m;
}

// Keyed by the path text as given, so two spellings of one file are two entries. Use it only with
// modulesMutex held.
std::map<std::string, LoadedModule>& modules()
{
    static std::map<std::string, LoadedModule> m;
    return m;
}

// REQUIRES: modulesMutex held.
HRESULT loadModule(const std::string& path, LoadedModule& out)
{
    auto& all = modules();
    auto it = all.find(path);
    if (it != all.end()) {
        out = it->second;
        return S_OK;
    }
    // RTLD_NOW makes a missing function fail here instead of at a later call. RTLD_LOCAL keeps the
    // module's symbols from being used to resolve those of modules loaded later.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* e = ::dlerror();
        std::fprintf(stderr, "cannot load module %s: %s\n", path.c_str(), e ? e : "unknown error");
        return CO_E_DLLNOTFOUND;
    }
    LoadedModule m;
    m.handle = handle;
    // A missing export is not an error at this point, because a module may serve only type
    // libraries or only classes.
    m.getClassObject = reinterpret_cast<automation::DllGetClassObjectFn>(::dlsym(handle, "DllGetClassObject"));
    m.canUnloadNow = reinterpret_cast<automation::DllCanUnloadNowFn>(::dlsym(handle, "DllCanUnloadNow"));
    m.getResource = reinterpret_cast<automation::DllGetResourceFn>(::dlsym(handle, "DllGetResource"));
    all.emplace(path, m);
    // The caller gets a copy, but the handle and functions in it are good only while the module
    // stays loaded.
    out = m;
    return S_OK;
}

// Reads the file on each call, so a new registration is seen without a restart. The reason for a
// failure goes to stderr, since callers can return only the code.
HRESULT readRegistry(automation::RegistryTree& tree)
{
    std::string why;
    HRESULT hr = automation::Registry().read(tree, &why);
    if (FAILED(hr)) std::fprintf(stderr, "%s\n", why.c_str());
    return hr;
}

std::string classKey(REFCLSID clsid) { return "Classes\\CLSID\\" + automation::formatGuid(clsid); }

}  // namespace

HRESULT CoInitialize(void*)
{
    // The first call on a thread gives S_OK and further ones S_FALSE. Both are successes and both
    // raise the count, so each needs its own CoUninitialize.
    return threadInits++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize()
{
    // A surplus call is ignored, so the count never drops below zero. Modules stay loaded when it
    // reaches zero.
    if (threadInits > 0) --threadInits;
}

namespace automation {

// Uses delete[] to match the new[] in ProgIDFromCLSID; a null pointer is fine.
void freeString(LPOLESTR text) { delete[] text; }

HRESULT classIdFromName(const std::string& name, CLSID* clsid)
{
    if (!clsid) return E_POINTER;
    *clsid = GUID_NULL;
    // A backslash would split the name into several keys and reach below the class name's own
    // level.
    if (name.empty() || name.find('\\') != std::string::npos) return CO_E_CLASSSTRING;
    RegistryTree tree;
    HRESULT hr = readRegistry(tree);
    if (FAILED(hr)) return hr;
    std::string current = name;
    // CurVer chains are short; the bound stops a loop of names.
    for (int hop = 0; hop < 8; ++hop) {
        std::string key = "Classes\\" + current;
        if (!tree.hasKey(key)) return CO_E_CLASSSTRING;
        auto next = tree.value(key + "\\CurVer");
        // Follows CurVer only to another name that has a key. Maker.Thing with CurVer
        // Maker.Thing.1 goes on to that key, which has no CurVer, and its CLSID is used. If the
        // newer name has no key, the current name's own CLSID serves instead.
        if (next && !next->empty() && *next != current && tree.hasKey("Classes\\" + *next)) {
            current = *next;
            continue;
        }
        auto id = tree.value(key + "\\CLSID");
        if (!id) return CO_E_CLASSSTRING;
        auto g = parseGuid(*id);
        if (!g) return CO_E_CLASSSTRING;
        *clsid = *g;
        return S_OK;
    }
    // Reached when eight names in a row each pointed to another one.
    return CO_E_CLASSSTRING;
}

// Compares the path text exactly as it was passed to the loader. The answer may be out of date as
// soon as the lock is released.
bool moduleLoaded(const std::string& path)
{
    std::lock_guard<std::mutex> guard(modulesMutex());
    return modules().count(path) > 0;
}

HRESULT loadTypeLibFromModule(const std::string& path, ITypeLib** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    const void* data = nullptr;
    std::size_t size = 0;
    {
        std::lock_guard<std::mutex> guard(modulesMutex());
        LoadedModule m;
        // Load failures and a missing resource are reported under one type library code, so the
        // loader's own code does not reach the caller.
        if (FAILED(loadModule(path, m))) return TYPE_E_CANTLOADLIBRARY;
        if (!m.getResource || FAILED(m.getResource(resTypeLib, 1, &data, &size))) return TYPE_E_CANTLOADLIBRARY;
    }
    // The objects made here belong to this runtime, not to the module, and
    // hold their own copy of the data: the module may be unloaded later.
    return loadTypeLibrary(data, size, out);
}

}  // namespace automation

HRESULT CLSIDFromProgID(LPCOLESTR name, CLSID* clsid)
{
    if (!name || !clsid) return E_POINTER;
    return automation::classIdFromName(utf16ToUtf8(name), clsid);
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid)
{
    if (!text || !clsid) return E_POINTER;
    // An opening brace decides the reading: such text must be a valid id and is not tried as a
    // class name. Anything else is looked up as a name.
    if (text[0] == u'{') {
        auto g = automation::parseGuid(std::u16string_view(text));
        if (!g) return CO_E_CLASSSTRING;
        *clsid = *g;
        return S_OK;
    }
    return CLSIDFromProgID(text, clsid);
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* name)
{
    if (!name) return E_POINTER;
    *name = nullptr;
    automation::RegistryTree tree;
    HRESULT hr = readRegistry(tree);
    if (FAILED(hr)) return hr;
    auto id = tree.value(classKey(clsid) + "\\ProgID");
    if (!id) return REGDB_E_CLASSNOTREG;
    std::u16string w = utf8ToUtf16(*id);
    *name = new OLECHAR[w.size() + 1];
    // The count includes the terminating zero. The caller owns the array and gives it back through
    // automation::freeString.
    std::char_traits<char16_t>::copy(*name, w.c_str(), w.size() + 1);
    return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    if (threadInits == 0) return CO_E_NOTINITIALIZED;
    // Only classes that run inside the calling process are supported, so a request without that
    // flag fails before the registry is read.
    if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    automation::RegistryTree tree;
    HRESULT hr = readRegistry(tree);
    if (FAILED(hr)) return hr;
    auto path = tree.value(classKey(clsid) + "\\InprocServer32");
    if (!path || path->empty()) return REGDB_E_CLASSNOTREG;
    // The lock is held until the module has handed out its class object (a
    // live object of the module), so that freeing unused modules on another
    // thread cannot unload it in between.
    std::lock_guard<std::mutex> guard(modulesMutex());
    LoadedModule m;
    hr = loadModule(*path, m);
    if (FAILED(hr)) return hr;
    // The module stays in the table even when it lacks this export, so a second attempt does not
    // load it again.
    if (!m.getClassObject) return CO_E_ERRORINDLL;
    return m.getClassObject(&clsid, &iid, out);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(outer, iid, out);
    // The factory is released whether or not the object was made; the new object holds its own
    // references.
    factory->Release();
    return hr;
}

void CoFreeUnusedLibraries()
{
    std::lock_guard<std::mutex> guard(modulesMutex());
    auto& all = modules();
    for (auto it = all.begin(); it != all.end();) {
        LoadedModule& m = it->second;
        // A module that cannot say whether it is in use is never unloaded.
        if (m.canUnloadNow && m.canUnloadNow() == S_OK) {
            ::dlclose(m.handle);
            // The library is closed before the entry is erased, because m refers into that entry.
            // The returned iterator is used since erasing ends the old one.
            it = all.erase(it);
        } else {
            ++it;
        }
    }
}

HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID, ITypeLib** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    automation::RegistryTree tree;
    HRESULT hr = readRegistry(tree);
    if (FAILED(hr)) return hr;
    // Builds the key from the exact version in decimal, so major 1 and minor 2 look under 1.2; a
    // newer minor version is not searched for. The locale argument plays no part.
    std::string key = "Classes\\TypeLib\\" + automation::formatGuid(libid) + "\\" + std::to_string(major) + "." +
                      std::to_string(minor) + "\\0\\linux";
    auto path = tree.value(key);
    if (!path || path->empty()) return TYPE_E_LIBNOTREGISTERED;
    return automation::loadTypeLibFromModule(*path, out);
}
