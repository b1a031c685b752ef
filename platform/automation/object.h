// Helpers that make an object class short to write.
//
// A class derives from its interfaces and from ObjectBase, and lists its
// interfaces in a table of (identity, offset) entries:
//
//   class CThing : public DispatchImpl<IThing, IID_IThing>, public ObjectBase {
//   public:
//       static std::span<const InterfaceEntry> interfaces() {
//           static const InterfaceEntry t[] = {entry<CThing, IThing>(IID_IThing),
//                                              entry<CThing, IThing>(IID_IDispatch)};
//           return t;
//       }
//       ...the interface's own methods...
//   };
//
// ComObject<CThing> then supplies the unknown interface: a thread-safe count,
// query from the table (the first entry answers for IID_IUnknown, so the
// identity of the object is that one pointer), and aggregation: given an outer
// unknown, every interface delegates to it while the object's own
// non-delegating unknown, a separate pointer, keeps the count. Every ComObject
// counts as a live object of the module (module.h) from construction to
// destruction. Inside the class, call AddRef, Release and QueryInterface
// through one of its interfaces (static_cast<IThing*>(this)->AddRef()): with
// several interfaces the bare name is ambiguous, and every path reaches
// ComObject's one implementation.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>
#include <span>
#include <utility>

#include "platform/automation/interfaces.h"

namespace automation {

struct InterfaceEntry {
    const IID* iid;
    std::ptrdiff_t offset;  // of the interface within the class, in bytes
};

// The entry for interface I of class T, answered for `iid` (an interface's
// parents are listed as their own entries with the same offset).
template <class T, class I>
InterfaceEntry entry(const IID& iid)
{
    // Any address works: only the adjustment of the cast is wanted.
    alignas(T) static unsigned char probe[sizeof(T)];
    T* t = reinterpret_cast<T*>(probe);
    return {&iid, reinterpret_cast<unsigned char*>(static_cast<I*>(t)) - reinterpret_cast<unsigned char*>(t)};
}

// Finds iid in the table; the result has one reference added through the
// interface found. *out is null on failure.
HRESULT queryFromTable(void* self, std::span<const InterfaceEntry> table, REFIID iid, void** out);

void moduleObjectCreated();
void moduleObjectDestroyed();

// Defaults a class may replace by declaring its own.
class ObjectBase {
public:
    // Runs once the object is fully made and holds one (temporary) reference;
    // a failure destroys the object and is returned by the creation.
    HRESULT finalConstruct() { return S_OK; }
    // Runs while the last reference goes away, before destruction.
    void finalRelease() {}
    static constexpr bool aggregatable = true;
};

template <class T>
class ComObject final : public T {
public:
    template <class... Args>
    explicit ComObject(IUnknown* outer, Args&&... args) : T(std::forward<Args>(args)...), outer_(outer), inner_(this)
    {
        moduleObjectCreated();
    }
    ~ComObject() { moduleObjectDestroyed(); }
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        return outer_ ? outer_->QueryInterface(iid, out) : inner_.QueryInterface(iid, out);
    }
    ULONG AddRef() override { return outer_ ? outer_->AddRef() : inner_.AddRef(); }
    ULONG Release() override { return outer_ ? outer_->Release() : inner_.Release(); }

    IUnknown* nonDelegatingUnknown() { return &inner_; }
    IUnknown* controllingUnknown() { return outer_ ? outer_ : &inner_; }

    // Makes an object and asks it for iid. With an outer unknown the class
    // must be aggregatable and iid must be IID_IUnknown (CLASS_E_NOAGGREGATION
    // otherwise); the result is then the non-delegating unknown.
    template <class... Args>
    static HRESULT create(IUnknown* outer, REFIID iid, void** out, Args&&... args)
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (outer && (!T::aggregatable || iid != IID_IUnknown)) return CLASS_E_NOAGGREGATION;
        auto* object = new (std::nothrow) ComObject(outer, std::forward<Args>(args)...);
        if (!object) return E_OUTOFMEMORY;
        IUnknown* inner = object->nonDelegatingUnknown();
        inner->AddRef();
        HRESULT hr = object->finalConstruct();
        if (SUCCEEDED(hr)) hr = inner->QueryInterface(iid, out);
        inner->Release();
        return hr;
    }

    // Makes an object that is not aggregated and returns it with one
    // reference held by the caller; null when construction failed.
    template <class... Args>
    static ComObject* createHeld(Args&&... args)
    {
        auto* object = new (std::nothrow) ComObject(nullptr, std::forward<Args>(args)...);
        if (!object) return nullptr;
        object->inner_.AddRef();
        if (FAILED(object->finalConstruct())) {
            object->inner_.Release();
            return nullptr;
        }
        return object;
    }

private:
    struct Inner final : IUnknown {
        explicit Inner(ComObject* o) : owner(o) {}
        HRESULT QueryInterface(REFIID iid, void** out) override
        {
            if (!out) return E_POINTER;
            if (owner->outer_ && iid == IID_IUnknown) {
                *out = this;
                AddRef();
                return S_OK;
            }
            return queryFromTable(static_cast<T*>(owner), T::interfaces(), iid, out);
        }
        ULONG AddRef() override { return refs.fetch_add(1, std::memory_order_relaxed) + 1; }
        ULONG Release() override
        {
            ULONG left = refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
            if (left == 0) {
                // Guard against a release during finalRelease reaching zero twice.
                refs.store(1, std::memory_order_relaxed);
                owner->finalRelease();
                delete owner;
            }
            return left;
        }
        ComObject* owner;
        std::atomic<ULONG> refs{0};
    };

    IUnknown* outer_;
    Inner inner_;
};

// The rich-error support interface answered yes for the listed interfaces.
template <const IID&... Iids>
class SupportErrorInfoImpl : public ISupportErrorInfo {
public:
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override { return ((iid == Iids) || ...) ? S_OK : S_FALSE; }
};

// A class factory for T. The factory itself is a live object of the module,
// so the module stays loaded while a client holds it.
template <class T>
class ClassFactory : public IClassFactory, public ObjectBase {
public:
    static std::span<const InterfaceEntry> interfaces()
    {
        static const InterfaceEntry t[] = {entry<ClassFactory, IClassFactory>(IID_IClassFactory)};
        return t;
    }
    static constexpr bool aggregatable = false;

    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override
    {
        return ComObject<T>::create(outer, iid, out);
    }
    HRESULT LockServer(BOOL lock) override;

    // The entry a module's class table uses.
    static HRESULT getClassObject(REFIID iid, void** out) { return ComObject<ClassFactory>::create(nullptr, iid, out); }
};

void moduleLock();
void moduleUnlock();

template <class T>
HRESULT ClassFactory<T>::LockServer(BOOL lock)
{
    if (lock)
        moduleLock();
    else
        moduleUnlock();
    return S_OK;
}

// Holds one reference; releases it at scope end.
template <class I>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    explicit ComPtr(I* p, bool addRef = true) : p_(p)
    {
        if (p_ && addRef) p_->AddRef();
    }
    ComPtr(const ComPtr& o) : p_(o.p_)
    {
        if (p_) p_->AddRef();
    }
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ComPtr& operator=(ComPtr o) noexcept
    {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ComPtr()
    {
        if (p_) p_->Release();
    }
    I* get() const { return p_; }
    I* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For out parameters: releases what is held, returns the slot.
    I** put()
    {
        reset();
        return &p_;
    }
    void** putVoid() { return reinterpret_cast<void**>(put()); }
    void reset()
    {
        if (p_) std::exchange(p_, nullptr)->Release();
    }
    I* detach() { return std::exchange(p_, nullptr); }

private:
    I* p_ = nullptr;
};

}  // namespace automation
