// Creation of objects by class identity or by name, through the registry.
//
// A thread initialises the runtime before it creates objects (CoInitialize,
// counted per thread, balanced by CoUninitialize). A name is resolved through
// Classes\<name>: its CurVer (a version-independent name points at the
// current versioned one) is followed, then its CLSID. A class identity is
// resolved through Classes\CLSID\{clsid}\InprocServer32, whose default value
// is the path of the shared object; that module is loaded once per process
// (dlopen) and asked for the class factory through its DllGetClassObject.
//
// Results: CO_E_NOTINITIALIZED when the thread has not initialised,
// CO_E_CLASSSTRING for a name that is not registered, REGDB_E_CLASSNOTREG for
// an identity that is not registered (or has no InprocServer32),
// CO_E_DLLNOTFOUND when the module cannot be loaded, CO_E_ERRORINDLL when it
// lacks DllGetClassObject, REGDB_E_READREGDB when the registry file is
// damaged, and otherwise what the module answers.
#pragma once

#include <string>

#include "platform/automation/interfaces.h"

HRESULT CoInitialize(void* reserved);
void CoUninitialize();

HRESULT CLSIDFromProgID(LPCOLESTR name, CLSID* clsid);
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* name);  // *name: free with automation::freeString
// Accepts a braced identity or a name.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);

constexpr DWORD CLSCTX_INPROC_SERVER = 1;

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* reserved, REFIID iid, void** out);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out);
// Unloads every loaded module whose DllCanUnloadNow says S_OK.
void CoFreeUnusedLibraries();

// Loads the type library registered as Classes\TypeLib\{libid}\major.minor
// from the module named there (its resource 1).
HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, ITypeLib** out);

namespace automation {
// The same, for a name given in UTF-8.
HRESULT classIdFromName(const std::string& name, CLSID* clsid);
// Loads a module by path (once) and returns its type library resource.
HRESULT loadTypeLibFromModule(const std::string& path, ITypeLib** out);
// Whether the module at this path is loaded now (for tests and diagnostics).
bool moduleLoaded(const std::string& path);
void freeString(LPOLESTR text);
}  // namespace automation
