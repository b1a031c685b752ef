/*
 * Serves one module's classes, resources, type information and registration from the description
 * that init() stores. init() must run first: it serialises the type library into bytes, which
 * getResource() lends out and interfaceData() parses on first need, keeping the result for later
 * calls. typeInfo() builds on that parsed copy. Registering and unregistering share one path,
 * which gathers the class scripts and a generated type library script, then applies them inside a
 * single registry update.
 */
#include "platform/automation/module.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "platform/automation/object.h"
#include "platform/automation/registry.h"
#include "platform/automation/typelib_data.h"
#include "platform/text.h"

namespace automation {

// The local static is built on first use, under the language's thread-safe initialisation, so code
// running during static construction can already call this. Its address also serves path() as a
// marker for the module.
Module& thisModule()
{
    static Module module;
    return module;
}

// The templates in object.h see only declarations of these four functions, which lets them reach
// the counters without including module.h.
void moduleObjectCreated() { thisModule().objectCreated(); }
void moduleObjectDestroyed() { thisModule().objectDestroyed(); }
void moduleLock() { thisModule().lock(); }
void moduleUnlock() { thisModule().unlock(); }

HRESULT Module::init(const ModuleDesc& desc)
{
    std::lock_guard<std::mutex> guard(mutex_);
    desc_ = desc;
    hasDesc_ = true;
    // Dropping both the bytes and the parsed copy makes a repeated init() rebuild them, so
    // interfaceData() cannot answer from the previous description.
    typeLibBytes_.clear();
    typeLib_.reset();
    if (desc.typeLibrary) {
        HRESULT hr = writeTypeLibrary(*desc.typeLibrary, typeLibBytes_);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

void Module::term()
{
    std::lock_guard<std::mutex> guard(mutex_);
    hasDesc_ = false;
    desc_ = ModuleDesc{};
    // This gives up only the module's share; a shared_ptr copied out by typeInfo() keeps the
    // parsed library alive for as long as it is held.
    typeLib_.reset();
    typeLibBytes_.clear();
}

HRESULT Module::getClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    for (const ClassEntry& c : desc_.classes)
        if (*c.clsid == clsid) return c.getClassObject(iid, out);
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT Module::getResource(std::uint32_t kind, std::uint32_t number, const void** data, std::size_t* size)
{
    if (!data || !size) return E_POINTER;
    *data = nullptr;
    *size = 0;
    // A module described without a type library has no bytes here, so the request falls through to
    // TYPE_E_ELEMENTNOTFOUND.
    if (kind == resTypeLib && number == 1 && !typeLibBytes_.empty()) {
        *data = typeLibBytes_.data();
        *size = typeLibBytes_.size();
        return S_OK;
    }
    if (kind == resRegistryScript)
        for (const ScriptResource& s : desc_.scripts)
            if (s.number == number) {
                *data = s.text;
                *size = std::char_traits<char>::length(s.text);
                return S_OK;
            }
    return TYPE_E_ELEMENTNOTFOUND;
}

const InterfaceData* Module::interfaceData(REFIID iid)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (!typeLib_) {
        // Read back from the resource, as any client of the module would.
        if (typeLibBytes_.empty() || FAILED(parseTypeLibData(typeLibBytes_.data(), typeLibBytes_.size(), typeLib_)))
            return nullptr;
    }
    return findInterface(*typeLib_, iid);
}

HRESULT Module::typeInfo(REFIID iid, ITypeInfo** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    // This call also loads typeLib_ if needed. It takes mutex_ itself, and the mutex is not
    // recursive, so it must finish before the lock below is taken.
    if (!interfaceData(iid)) return TYPE_E_ELEMENTNOTFOUND;
    std::shared_ptr<const TypeLibData> lib;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        lib = typeLib_;
    }
    return createTypeInfo(std::move(lib), iid, out);
}

std::string Module::path() const
{
    Dl_info info;
    // Looking up the address of a function linked into this module yields the shared object
    // holding this copy of the runtime, not the program that loaded it.
    if (!dladdr(reinterpret_cast<void*>(&thisModule), &info) || !info.dli_fname) return {};
    // Registered paths must not depend on the directory the module was
    // loaded from.
    char* full = ::realpath(info.dli_fname, nullptr);
    // If the path cannot be resolved, the loader's own name for the file is used unchanged.
    if (!full) return info.dli_fname;
    std::string result(full);
    std::free(full);
    return result;
}

std::string typeLibraryScript(const TypeLibInfo& info)
{
    std::string libid = formatGuid(info.libid);
    std::string version = std::to_string(info.major) + "." + std::to_string(info.minor);
    std::string lib = "Classes\\TypeLib\\" + libid;
    std::string s;
    // Quotes a string for the script, putting a backslash before quotes and backslashes: a"b
    // becomes "a\"b". Working bytewise is sound because UTF-8 never uses those two byte values
    // inside a multibyte character.
    auto q = [](std::u16string_view text) {
        std::string out = "\"";
        for (char c : utf16ToUtf8(text)) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    };
    s += "keep Classes\\TypeLib\n";
    s += "key " + lib + "\n";
    s += "replace " + lib + "\\" + version + " = " + q(info.help) + "\n";
    // %MODULE% and %MODULEDIR% stay as placeholders here; registration() supplies their values
    // when the script is applied. For version 1.2 the key ends in \1.2\0\linux.
    s += "key " + lib + "\\" + version + "\\0\\linux = \"%MODULE%\"\n";
    s += "key " + lib + "\\" + version + "\\FLAGS = 0\n";
    s += "key " + lib + "\\" + version + "\\HELPDIR = \"%MODULEDIR%\"\n";
    s += "keep Classes\\Interface\n";
    for (const InterfaceInfo& itf : info.interfaces) {
        std::string key = "Classes\\Interface\\" + formatGuid(itf.iid);
        s += "replace " + key + " = " + q(itf.name) + "\n";
        s += "key " + key + "\\TypeLib = " + libid + "\n";
        s += "value " + key + "\\TypeLib Version = " + version + "\n";
    }
    return s;
}

HRESULT Module::registration(bool registering)
{
    std::string modulePath = path();
    if (modulePath.empty()) return E_UNEXPECTED;
    std::size_t slash = modulePath.rfind('/');
    Substitutions subs = desc_.substitutions;
    // Set after copying the description's substitutions, so these values win over entries of the
    // same name. For /opt/app/libx.so, MODULEDIR is /opt/app; a path without a slash gives ".".
    subs["MODULE"] = modulePath;
    subs["MODULEDIR"] = slash == std::string::npos ? "." : modulePath.substr(0, slash);

    // Everything is checked before the registry is touched.
    std::vector<std::pair<std::string, Substitutions>> scripts;
    for (const ClassEntry& c : desc_.classes) {
        if (!c.scriptResource) continue;
        const void* data;
        std::size_t size;
        HRESULT hr = getResource(resRegistryScript, c.scriptResource, &data, &size);
        if (FAILED(hr)) return hr;
        // Each class gets its own copy, so its CLSID does not carry over into the next class's
        // script or the type library's.
        Substitutions s = subs;
        s["CLSID"] = formatGuid(*c.clsid);
        scripts.emplace_back(std::string(static_cast<const char*>(data), size), std::move(s));
    }
    if (desc_.typeLibrary) scripts.emplace_back(typeLibraryScript(*desc_.typeLibrary), subs);

    Registry registry;
    std::string why;
    HRESULT hr = registry.update(
        [&](RegistryTree& tree) {
            for (const auto& [text, s] : scripts) {
                // The first failing script ends the loop, and its result goes back to the registry
                // update; the remaining scripts are not run.
                HRESULT r = applyRegistrationScript(text, s, registering, tree, &why);
                if (FAILED(r)) return r;
            }
            return S_OK;
        },
        &why);
    if (FAILED(hr)) std::fprintf(stderr, "%s\n", why.c_str());
    return hr;
}

HRESULT Module::registerServer() { return registration(true); }
HRESULT Module::unregisterServer() { return registration(false); }

}  // namespace automation
