// The module object: what one shared object (or the program itself) knows
// about the classes it serves.
//
// It counts live objects and locks (DllCanUnloadNow says yes at zero), hands
// out class factories, keeps the module's resources (the binary type library
// as resource 1 of kind resTypeLib, registration scripts by number as kind
// resRegistryScript), registers and unregisters the module, and gives its
// dispatch implementations the type information of their interfaces, read
// back once from the module's own type library resource.
//
// Each shared object links its own copy of this runtime, so each has its own
// module object; AUTOMATION_MODULE_ENTRY_POINTS (module_exports.h) exports the
// entry points over it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/automation/interfaces.h"
#include "platform/automation/regscript.h"
#include "platform/automation/typelib.h"

namespace automation {

struct ClassEntry {
    const CLSID* clsid;
    HRESULT (*getClassObject)(REFIID iid, void** out);  // ClassFactory<T>::getClassObject
    std::uint32_t scriptResource;                      // registration script number; 0: none
};

struct ScriptResource {
    std::uint32_t number;
    const char* text;
};

enum : std::uint32_t { resTypeLib = 1, resRegistryScript = 2 };

struct ModuleDesc {
    const TypeLibInfo* typeLibrary = nullptr;  // resource 1; may be null
    std::span<const ClassEntry> classes;
    std::span<const ScriptResource> scripts;
    Substitutions substitutions;  // besides MODULE and CLSID, e.g. LIBID
};

class Module {
public:
    // REQUIRES: called before any object of the module is made. The
    // description must stay valid until term().
    HRESULT init(const ModuleDesc& desc);
    void term();

    void objectCreated() { objects_.fetch_add(1, std::memory_order_relaxed); }
    void objectDestroyed() { objects_.fetch_sub(1, std::memory_order_acq_rel); }
    void lock() { locks_.fetch_add(1, std::memory_order_relaxed); }
    void unlock() { locks_.fetch_sub(1, std::memory_order_acq_rel); }
    long objectCount() const { return objects_.load(std::memory_order_acquire); }
    long lockCount() const { return locks_.load(std::memory_order_acquire); }

    HRESULT getClassObject(REFCLSID clsid, REFIID iid, void** out);
    HRESULT canUnloadNow() const { return objectCount() == 0 && lockCount() == 0 ? S_OK : S_FALSE; }
    // Runs every class's registration script and registers the type library,
    // all in one update of the registry.
    HRESULT registerServer();
    HRESULT unregisterServer();
    // The bytes stay valid until term().
    HRESULT getResource(std::uint32_t kind, std::uint32_t number, const void** data, std::size_t* size);

    // The interface's description in the module's own type library, or null.
    const InterfaceData* interfaceData(REFIID iid);
    HRESULT typeInfo(REFIID iid, ITypeInfo** out);

    // The file the module was loaded from.
    std::string path() const;

private:
    HRESULT registration(bool registering);

    std::atomic<long> objects_{0};
    std::atomic<long> locks_{0};
    std::mutex mutex_;
    ModuleDesc desc_;
    bool hasDesc_ = false;
    std::vector<std::uint8_t> typeLibBytes_;
    std::shared_ptr<const TypeLibData> typeLib_;
};

Module& thisModule();

// Builds the script that registers a type library: the key
// Classes\TypeLib\{libid}\major.minor with its help string, the module path
// and flags, and a Classes\Interface\{iid} key per interface naming the library.
std::string typeLibraryScript(const TypeLibInfo& info);

}  // namespace automation
