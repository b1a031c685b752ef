// Type library and type info objects over a library read back from its
// binary form.
#include <cstring>
#include <new>

#include "platform/automation/object.h"
#include "platform/automation/typelib.h"
#include "platform/automation/typelib_data.h"

namespace automation {

namespace {

// Each string returned is a new allocation that passes to the caller.
BSTR copyOut(const std::u16string& s) { return allocBstr(s); }

class TypeLibObject;

// Declared ahead because GetRefTypeInfo calls it inside the class, while its body needs the
// finished class.
HRESULT makeTypeInfo(const std::shared_ptr<const TypeLibData>& lib, int kind, std::size_t index, ITypeInfo** out);

// A view of one interface or one class in the parsed library. It stores no description of its own:
// each method looks up the entry through kind_ and index_, without checking index_ again, so the
// two must be valid when the object is made.
class TypeInfoObject : public ITypeInfo, public ObjectBase {
public:
    static constexpr bool aggregatable = false;
    static std::span<const InterfaceEntry> interfaces()
    {
        static const InterfaceEntry t[] = {entry<TypeInfoObject, ITypeInfo>(IID_ITypeInfo)};
        return t;
    }

    // kind: 0 interface (index into interfaces), 1 coclass (index into coclasses)
    TypeInfoObject(std::shared_ptr<const TypeLibData> lib, int kind, std::size_t index)
        : lib_(std::move(lib)), kind_(kind), index_(index)
    {
    }

    // The structure is allocated for the caller, who returns it through ReleaseTypeAttr.
    HRESULT GetTypeAttr(TYPEATTR** attr) override
    {
        if (!attr) return E_POINTER;
        // The braces zero the structure, so what a branch below does not set, such as cFuncs for a
        // class, reads as 0.
        auto* a = new (std::nothrow) TYPEATTR{};
        if (!a) return E_OUTOFMEMORY;
        a->lcid = lib_->info.lcid;
        a->wMajorVerNum = lib_->info.major;
        a->wMinorVerNum = lib_->info.minor;
        if (kind_ == 0) {
            const InterfaceData& d = lib_->interfaces[index_];
            a->guid = d.info().iid;
            a->typekind = d.info().kind;
            // Counts descriptions, not ids: a property that can be read and written adds two.
            a->cFuncs = static_cast<WORD>(d.info().members.size());
            // An interface has one implemented type, its parent, which GetRefTypeOfImplType serves
            // as index 0.
            a->cImplTypes = 1;
            // The table size is in bytes: 10 slots make 80 where a pointer takes 8.
            a->cbSizeVft = static_cast<WORD>(d.slotCount * sizeof(void*));
            a->wTypeFlags = d.info().flags;
        } else {
            const CoclassInfo& c = lib_->info.coclasses[index_];
            a->guid = c.clsid;
            a->typekind = TKIND_COCLASS;
            a->cImplTypes = static_cast<WORD>(c.interfaces.size());
            a->wTypeFlags = c.flags;
        }
        *attr = a;
        return S_OK;
    }

    // The index is a position in the member list, not a member id. For the test class's ICalc,
    // positions 6 and 7 both describe Name, id 10, once for reading and once for writing. The
    // result goes back through ReleaseFuncDesc.
    HRESULT GetFuncDesc(UINT index, FUNCDESC** desc) override
    {
        if (!desc) return E_POINTER;
        *desc = nullptr;
        if (kind_ != 0) return TYPE_E_ELEMENTNOTFOUND;
        const InterfaceData& d = lib_->interfaces[index_];
        if (index >= d.info().members.size()) return TYPE_E_ELEMENTNOTFOUND;
        const MemberInfo& m = d.info().members[index];
        auto* f = new (std::nothrow) FUNCDESC{};
        if (!f) return E_OUTOFMEMORY;
        f->memid = m.id;
        f->invkind = m.kind;
        f->cParams = static_cast<SHORT>(m.params.size());
        // Slots are turned into byte offsets, so slot 7 gives 56 with 8-byte pointers. A negative
        // slot is reported as offset 0. The cast of sizeof keeps the product signed.
        f->oVft = static_cast<SHORT>(d.slots[index] < 0 ? 0 : d.slots[index] * static_cast<int>(sizeof(void*)));
        f->vtReturn = VT_HRESULT;
        f->lprgelemdescParam = m.params.empty() ? nullptr : new (std::nothrow) ELEMDESC[m.params.size()];
        // A null array is an error only if there are parameters to describe. The half-built
        // description is freed here because the caller never receives it.
        if (!m.params.empty() && !f->lprgelemdescParam) {
            delete f;
            return E_OUTOFMEMORY;
        }
        for (std::size_t p = 0; p < m.params.size(); ++p)
            f->lprgelemdescParam[p] = ELEMDESC{m.params[p].vt, m.params[p].flags, m.params[p].iid};
        *desc = f;
        return S_OK;
    }

    // Writes the member's name and then its parameters in order, stopping at max. The count is the
    // number written, not the number there are: Add with its parameters a, b and sum has four
    // names, but max 2 yields "Add", "a" and a count of 2.
    HRESULT GetNames(MEMBERID id, BSTR* names, UINT max, UINT* count) override
    {
        if (!names || !count) return E_POINTER;
        *count = 0;
        if (kind_ != 0) return TYPE_E_ELEMENTNOTFOUND;
        for (const MemberInfo& m : lib_->interfaces[index_].info().members) {
            // The first member with the id answers. For a property with a getter and a setter, the
            // parameter names are those of whichever is listed first.
            if (m.id != id) continue;
            UINT n = 0;
            if (n < max) names[n++] = copyOut(m.name);
            for (const ParamInfo& p : m.params)
                if (n < max) names[n++] = copyOut(p.name);
            *count = n;
            return S_OK;
        }
        return TYPE_E_ELEMENTNOTFOUND;
    }

    HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* ref) override
    {
        if (!ref) return E_POINTER;
        // A reference is the index of an interface in the library, or ~0 for
        // the runtime's own IDispatch and ~1 for IUnknown.
        IID iid;
        if (kind_ == 0) {
            // An interface has a single parent, so index 0 is the only one.
            if (index != 0) return TYPE_E_ELEMENTNOTFOUND;
            iid = lib_->interfaces[index_].info().parent;
        } else {
            const CoclassInfo& c = lib_->info.coclasses[index_];
            if (index >= c.interfaces.size()) return TYPE_E_ELEMENTNOTFOUND;
            iid = c.interfaces[index].iid;
        }
        // The two built-in interfaces are tested before the search because a library refers to
        // them without having to contain them.
        if (iid == IID_IDispatch) {
            *ref = ~HREFTYPE{0};
            return S_OK;
        }
        if (iid == IID_IUnknown) {
            *ref = ~HREFTYPE{1};
            return S_OK;
        }
        // The position found here is what GetRefTypeInfo expects back. For the test library, the
        // class's index 1 is _ICalcEvents, the second interface, so the reference is 1.
        for (std::size_t i = 0; i < lib_->interfaces.size(); ++i)
            if (lib_->interfaces[i].info().iid == iid) {
                *ref = static_cast<HREFTYPE>(i);
                return S_OK;
            }
        return TYPE_E_ELEMENTNOTFOUND;
    }

    HRESULT GetImplTypeFlags(UINT index, INT* flags) override
    {
        if (!flags) return E_POINTER;
        // The parent of an interface carries no flags; only a class marks its interfaces as
        // default or source.
        if (kind_ != 1) {
            *flags = 0;
            return index == 0 ? S_OK : TYPE_E_ELEMENTNOTFOUND;
        }
        const CoclassInfo& c = lib_->info.coclasses[index_];
        if (index >= c.interfaces.size()) return TYPE_E_ELEMENTNOTFOUND;
        *flags = c.interfaces[index].flags;
        return S_OK;
    }

    HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override
    {
        // A class has no members of its own, so names resolve only on an interface.
        if (kind_ != 0) return DISP_E_UNKNOWNNAME;
        return dispatchGetIDsOfNames(lib_->interfaces[index_], names, count, ids);
    }

    // The instance must be a pointer to the very interface described here, since the call is
    // worked out from this interface's data.
    HRESULT Invoke(void* instance, MEMBERID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, UINT* argError) override
    {
        if (kind_ != 0) return DISP_E_MEMBERNOTFOUND;
        return dispatchInvoke(lib_->interfaces[index_], instance, id, flags, params, result, exception, argError);
    }

    // Id -1 asks about the type itself, any other id about a member. Each output may be null when
    // the caller does not want it.
    HRESULT GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc, DWORD* helpContext, BSTR* helpFile) override
    {
        const std::u16string* n = nullptr;
        const std::u16string* h = nullptr;
        if (id == -1) {
            if (kind_ == 0) {
                n = &lib_->interfaces[index_].info().name;
                h = &lib_->interfaces[index_].info().help;
            } else {
                n = &lib_->info.coclasses[index_].name;
                h = &lib_->info.coclasses[index_].help;
            }
        } else if (kind_ == 0) {
            for (const MemberInfo& m : lib_->interfaces[index_].info().members)
                if (m.id == id) {
                    n = &m.name;
                    h = &m.help;
                    break;
                }
        }
        // This covers an unknown id and any member id asked of a class. h is set wherever n is, so
        // one test does for both.
        if (!n) return TYPE_E_ELEMENTNOTFOUND;
        if (name) *name = copyOut(*n);
        if (doc) *doc = copyOut(*h);
        if (helpContext) *helpContext = 0;
        if (helpFile) *helpFile = nullptr;
        return S_OK;
    }

    HRESULT GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info) override
    {
        if (!info) return E_POINTER;
        *info = nullptr;
        // The special values ~0 and ~1 for IDispatch and IUnknown lie far beyond the interface
        // list and end here as not found, so a caller has to recognise them beforehand.
        if (ref >= lib_->interfaces.size()) return TYPE_E_ELEMENTNOTFOUND;
        return makeTypeInfo(lib_, 0, ref, info);
    }

    HRESULT GetContainingTypeLib(ITypeLib** lib, UINT* index) override;

    void ReleaseTypeAttr(TYPEATTR* attr) override { delete attr; }
    // Undoes GetFuncDesc: the parameter array goes first because its pointer is inside the
    // description. For a member without parameters it is null, which delete[] accepts.
    void ReleaseFuncDesc(FUNCDESC* desc) override
    {
        if (!desc) return;
        delete[] desc->lprgelemdescParam;
        delete desc;
    }

private:
    // Shared with the library object, so a type info goes on working after the library it came
    // from has been released.
    std::shared_ptr<const TypeLibData> lib_;
    int kind_;
    // Counts within the list that kind_ selects. The number across the whole library is this one
    // for an interface, but is shifted by the interface count for a class.
    std::size_t index_;
};

// The library as a whole, over the same shared data. It keeps no list of type infos: each request
// creates a new one.
class TypeLibObject : public ITypeLib, public ObjectBase {
public:
    static constexpr bool aggregatable = false;
    static std::span<const InterfaceEntry> interfaces()
    {
        static const InterfaceEntry t[] = {entry<TypeLibObject, ITypeLib>(IID_ITypeLib)};
        return t;
    }
    explicit TypeLibObject(std::shared_ptr<const TypeLibData> lib) : lib_(std::move(lib)) {}

    // Type infos are numbered: interfaces first, then classes.
    UINT GetTypeInfoCount() override
    {
        return static_cast<UINT>(lib_->interfaces.size() + lib_->info.coclasses.size());
    }
    // With two interfaces and one class, index 1 is the second interface, index 2 becomes class 0,
    // and index 3 is not found. The subtraction cannot wrap, because smaller indexes have already
    // returned.
    HRESULT GetTypeInfo(UINT index, ITypeInfo** info) override
    {
        if (!info) return E_POINTER;
        *info = nullptr;
        std::size_t ni = lib_->interfaces.size();
        if (index < ni) return makeTypeInfo(lib_, 0, index, info);
        if (index - ni < lib_->info.coclasses.size()) return makeTypeInfo(lib_, 1, index - ni, info);
        return TYPE_E_ELEMENTNOTFOUND;
    }
    // Must number the types just as GetTypeInfo does, or the kind reported would belong to another
    // entry.
    HRESULT GetTypeInfoType(UINT index, TYPEKIND* kind) override
    {
        if (!kind) return E_POINTER;
        std::size_t ni = lib_->interfaces.size();
        if (index < ni) {
            *kind = lib_->interfaces[index].info().kind;
            return S_OK;
        }
        if (index - ni < lib_->info.coclasses.size()) {
            *kind = TKIND_COCLASS;
            return S_OK;
        }
        return TYPE_E_ELEMENTNOTFOUND;
    }
    // Takes an interface identity or a class identity; interfaces are searched first.
    HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) override
    {
        if (!info) return E_POINTER;
        *info = nullptr;
        for (std::size_t i = 0; i < lib_->interfaces.size(); ++i)
            if (lib_->interfaces[i].info().iid == guid) return makeTypeInfo(lib_, 0, i, info);
        for (std::size_t i = 0; i < lib_->info.coclasses.size(); ++i)
            if (lib_->info.coclasses[i].clsid == guid) return makeTypeInfo(lib_, 1, i, info);
        return TYPE_E_ELEMENTNOTFOUND;
    }
    // The caller returns the structure through ReleaseTLibAttr. If the allocation fails, *attr is
    // null.
    HRESULT GetLibAttr(TLIBATTR** attr) override
    {
        if (!attr) return E_POINTER;
        *attr = new (std::nothrow) TLIBATTR{lib_->info.libid, lib_->info.lcid, lib_->info.major, lib_->info.minor, 0};
        return *attr ? S_OK : E_OUTOFMEMORY;
    }
    // Index -1 is the library itself and the others are type info numbers. The -1 passed on at the
    // end has a different sense: there it asks the type info about the type and not about a
    // member.
    HRESULT GetDocumentation(INT index, BSTR* name, BSTR* doc, DWORD* helpContext, BSTR* helpFile) override
    {
        if (index == -1) {
            if (name) *name = copyOut(lib_->info.name);
            if (doc) *doc = copyOut(lib_->info.help);
            if (helpContext) *helpContext = 0;
            if (helpFile) *helpFile = nullptr;
            return S_OK;
        }
        ComPtr<ITypeInfo> info;
        // Other negative values are turned away before the conversion to unsigned, which would
        // make them large positive numbers.
        if (index < 0) return TYPE_E_ELEMENTNOTFOUND;
        HRESULT hr = GetTypeInfo(static_cast<UINT>(index), info.put());
        if (FAILED(hr)) return hr;
        return info->GetDocumentation(-1, name, doc, helpContext, helpFile);
    }
    // Compares the name with types, members and parameters, though not with the name of the
    // library itself. The result is S_OK whether or not it is found; the answer is in *found.
    HRESULT IsName(LPOLESTR name, ULONG, BOOL* found) override
    {
        if (!name || !found) return E_POINTER;
        *found = 0;
        std::u16string_view n(name);
        for (const InterfaceData& d : lib_->interfaces) {
            if (namesEqual(d.info().name, n)) *found = 1;
            for (const MemberInfo& m : d.info().members) {
                if (namesEqual(m.name, n)) *found = 1;
                for (const ParamInfo& p : m.params)
                    if (namesEqual(p.name, n)) *found = 1;
            }
        }
        for (const CoclassInfo& c : lib_->info.coclasses)
            if (namesEqual(c.name, n)) *found = 1;
        return S_OK;
    }
    void ReleaseTLibAttr(TLIBATTR* attr) override { delete attr; }

    const std::shared_ptr<const TypeLibData>& data() const { return lib_; }

private:
    std::shared_ptr<const TypeLibData> lib_;
};

// Callers must have checked the index against the list that kind selects, as the new object will
// use it unchecked. The lib pointer is copied, which adds an owner to the shared data.
HRESULT makeTypeInfo(const std::shared_ptr<const TypeLibData>& lib, int kind, std::size_t index, ITypeInfo** out)
{
    return ComObject<TypeInfoObject>::create(nullptr, IID_ITypeInfo, reinterpret_cast<void**>(out), lib, kind, index);
}

// Wraps the shared data in a new library object, so the pointer need not equal that of the library
// the caller started from. The index follows GetTypeInfo's numbering: class 0 after two interfaces
// is reported as 2. A null index pointer is allowed.
HRESULT TypeInfoObject::GetContainingTypeLib(ITypeLib** lib, UINT* index)
{
    if (!lib) return E_POINTER;
    HRESULT hr = createTypeLib(lib_, lib);
    if (SUCCEEDED(hr) && index)
        *index = static_cast<UINT>(kind_ == 0 ? index_ : lib_->interfaces.size() + index_);
    return hr;
}

}  // namespace

// Takes over one share of the data, so several library objects can stand on a single parsed copy.
HRESULT createTypeLib(std::shared_ptr<const TypeLibData> data, ITypeLib** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!data) return E_INVALIDARG;
    return ComObject<TypeLibObject>::create(nullptr, IID_ITypeLib, reinterpret_cast<void**>(out), std::move(data));
}

// Parses the binary form once; the objects made afterwards read the parsed data. When parsing
// fails, its result code is passed on and *out stays null.
HRESULT loadTypeLibrary(const void* data, std::size_t size, ITypeLib** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    std::shared_ptr<const TypeLibData> lib;
    HRESULT hr = parseTypeLibData(data, size, lib);
    if (FAILED(hr)) return hr;
    return createTypeLib(std::move(lib), out);
}

// Goes straight to one interface without making a library object. Only interfaces are searched, so
// a class identity is not found here, unlike in GetTypeInfoOfGuid.
HRESULT createTypeInfo(std::shared_ptr<const TypeLibData> data, REFIID iid, ITypeInfo** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!data) return E_INVALIDARG;
    for (std::size_t i = 0; i < data->interfaces.size(); ++i)
        if (data->interfaces[i].info().iid == iid) return makeTypeInfo(data, 0, i, out);
    return TYPE_E_ELEMENTNOTFOUND;
}

}  // namespace automation
