// Type libraries: the description of a library's interfaces, their members and
// its classes; its binary form, kept in a module as resource data; and the
// type library and type info objects read back from that form.
//
// Binary form (all numbers little-endian):
//   offset size  meaning
//   0      4     magic "ALTL"
//   4      2     format version (1)
//   6      2     0
//   8      4     payload size in bytes
//   12     4     FNV-1a (32-bit) of the payload
//   16     ...   payload
// Payload: library (guid, major, minor, lcid, name, help), interface count and
// interfaces (kind, guid, flags, parent guid, name, help, member count and
// members (id, kind, name, help, parameter count and parameters (name, type,
// flags, guid))), class count and classes (guid, flags, name, help, count and
// (guid, implementation flags) pairs). A guid is 16 bytes (Data1, Data2, Data3
// little-endian, then Data4); a string is a 32-bit count of UTF-16 units and
// the units.
//
// Slots of the table of methods are not stored: they follow from the parent
// interface and the order of the members, so the data cannot contradict the
// layout of the interface it describes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/automation/interfaces.h"

namespace automation {

struct ParamInfo {
    std::u16string name;
    VARTYPE vt = VT_EMPTY;          // by-value type; FOUT parameters are pointers to it
    USHORT flags = PARAMFLAG_FIN;   // PARAMFLAG_FIN / FOUT / FRETVAL
    IID iid = GUID_NULL;            // for VT_DISPATCH / VT_UNKNOWN: the interface expected
};

struct MemberInfo {
    DISPID id = 0;
    INVOKEKIND kind = INVOKE_FUNC;
    std::u16string name;
    std::u16string help;
    std::vector<ParamInfo> params;
};

// kind TKIND_INTERFACE: a vtable interface (dual when flags has TYPEFLAG_FDUAL),
// whose members are its methods after its parent's in this order.
// kind TKIND_DISPATCH: a pure dispatch interface (an event interface), reached
// through Invoke only.
struct InterfaceInfo {
    std::u16string name;
    IID iid = GUID_NULL;
    std::u16string help;
    TYPEKIND kind = TKIND_INTERFACE;
    WORD flags = 0;
    IID parent = GUID_NULL;  // IID_IDispatch, IID_IUnknown or an interface of the same library
    std::vector<MemberInfo> members;
};

struct ImplInfo {
    IID iid = GUID_NULL;
    INT flags = 0;  // IMPLTYPEFLAG_FDEFAULT / FSOURCE
};

struct CoclassInfo {
    std::u16string name;
    CLSID clsid = GUID_NULL;
    std::u16string help;
    WORD flags = TYPEFLAG_FCANCREATE;
    std::vector<ImplInfo> interfaces;
};

struct TypeLibInfo {
    std::u16string name;
    GUID libid = GUID_NULL;
    std::u16string help;
    WORD major = 1;
    WORD minor = 0;
    LCID lcid = 0;
    std::vector<InterfaceInfo> interfaces;
    std::vector<CoclassInfo> coclasses;
};

// The most parameters a member may have (retval included).
constexpr std::size_t kMaxParams = 8;

// E_INVALIDARG (and nothing written) when the description is not sound: an
// unknown parameter type, a by-value VARIANT (which cannot be passed in a
// register), a retval that is not the last parameter or not an out, a
// property put without exactly one in value at the end, more than kMaxParams
// parameters, a parent that is not known, duplicate identities, a class that
// names an interface the library does not have.
HRESULT writeTypeLibrary(const TypeLibInfo& info, std::vector<std::uint8_t>& out);
// TYPE_E_INVDATAREAD when the data is cut short, garbled or not sound.
HRESULT readTypeLibrary(const void* data, std::size_t size, TypeLibInfo& out);

// A library read back, with what dispatch needs precomputed. Immutable.
struct TypeLibData;
struct InterfaceData;

HRESULT parseTypeLibData(const void* data, std::size_t size, std::shared_ptr<const TypeLibData>& out);
HRESULT makeTypeLibData(TypeLibInfo info, std::shared_ptr<const TypeLibData>& out);
const InterfaceData* findInterface(const TypeLibData& lib, REFIID iid);

// Dispatch over the members of one interface, for every class. `instance` is
// a pointer to that interface on the object (its table of methods first).
HRESULT dispatchGetIDsOfNames(const InterfaceData& itf, LPOLESTR* names, UINT count, DISPID* ids);
HRESULT dispatchInvoke(const InterfaceData& itf, void* instance, DISPID id, WORD flags, DISPPARAMS* params,
                       VARIANT* result, EXCEPINFO* exception, UINT* argError);

// Type library and type info objects over the data. Each object shares the
// data and counts as a live object of the module that made it.
HRESULT createTypeLib(std::shared_ptr<const TypeLibData> data, ITypeLib** out);
HRESULT loadTypeLibrary(const void* data, std::size_t size, ITypeLib** out);
HRESULT createTypeInfo(std::shared_ptr<const TypeLibData> data, REFIID iid, ITypeInfo** out);

}  // namespace automation
