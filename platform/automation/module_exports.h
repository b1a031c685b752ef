// The entry points a module exports, over its module object (module.h).
// Put AUTOMATION_MODULE_ENTRY_POINTS once in one source of the module, and
// link the module with -fvisibility=hidden so that these are its only
// exported symbols.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/automation/module.h"

#define AL_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

#define AUTOMATION_MODULE_ENTRY_POINTS                                                                   \
    AL_MODULE_EXPORT HRESULT DllGetClassObject(const CLSID* clsid, const IID* iid, void** out)           \
    {                                                                                                    \
        if (!clsid || !iid) return E_POINTER;                                                            \
        return ::automation::thisModule().getClassObject(*clsid, *iid, out);                             \
    }                                                                                                    \
    AL_MODULE_EXPORT HRESULT DllCanUnloadNow() { return ::automation::thisModule().canUnloadNow(); }     \
    AL_MODULE_EXPORT HRESULT DllRegisterServer() { return ::automation::thisModule().registerServer(); } \
    AL_MODULE_EXPORT HRESULT DllUnregisterServer() { return ::automation::thisModule().unregisterServer(); } \
    AL_MODULE_EXPORT HRESULT DllGetResource(std::uint32_t kind, std::uint32_t number, const void** data,  \
                                            std::size_t* size)                                           \
    {                                                                                                    \
        return ::automation::thisModule().getResource(kind, number, data, size);                         \
    }

// The signatures, for whoever looks the entry points up.
namespace automation {
using DllGetClassObjectFn = HRESULT (*)(const CLSID*, const IID*, void**);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();
using DllGetResourceFn = HRESULT (*)(std::uint32_t, std::uint32_t, const void**, std::size_t*);
}  // namespace automation
