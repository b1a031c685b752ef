// Events through the C interface: a sink object that turns each call of the
// event interface into a call of a C handler.
//
// The sink answers for the connection point's interface and forwards Invoke
// to the handler while it is connected. al_disconnect clears the handler
// under the sink's lock before it unadvises, so no call reaches a handler
// that was disconnected; the lock is recursive, so a handler may disconnect
// itself.
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/automation/capi_internal.h"
#include "platform/automation/interfaces.h"
#include "platform/automation/object.h"

namespace {

using automation::ComPtr;

// Lives by its reference count alone. The count starts at one for the creator, which al_connect
// keeps in the Connection, and a connection point such as ConnectionPoint gets its own reference
// through QueryInterface in Advise.
class Sink final : public IDispatch {
public:
    Sink(const IID& iid, ComPtr<ITypeInfo> events, al_event_handler handler, void* context)
        : iid_(iid), events_(std::move(events)), handler_(handler), context_(context)
    {
    }

    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        if (!out) return E_POINTER;
        // The event interface is answered with the same IDispatch pointer, because events arrive
        // through Invoke; ConnectionPoint::fire casts the stored pointer back to IDispatch on that
        // ground.
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == iid_) {
            *out = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override
    {
        // The new count is kept in a local because refs_ is gone once the object has deleted
        // itself.
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    HRESULT GetTypeInfoCount(UINT* count) override
    {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override
    {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }

    // The lock is held for the whole handler call, so a disconnect from another thread waits until
    // a running handler has returned. When a handler disconnects itself, the references of the
    // Connection and of the connection point go while this method is still running; the sink then
    // lives on the reference the firing side holds, as ConnectionPoint::fire does with its
    // snapshot.
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*, UINT*) override
    {
        if (result) VariantInit(result);
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        // An event already under way when the sink was disconnected can still arrive here; it is
        // ignored and not reported as a failure.
        if (!handler_) return S_OK;
        std::string name = nameOf(id);
        // Arguments in call order; rgvarg holds them last first.
        std::vector<al_value> args;
        const UINT n = params ? params->cArgs : 0;
        // With three arguments, k = 0 reads rgvarg[2], the first argument of the call. fromVariant
        // takes over what its variant owns, so it gets a copy and the caller's arguments stay
        // intact. An argument that cannot be copied or converted is still added as AL_EMPTY, which
        // keeps the count and the positions right.
        for (UINT k = 0; k < n; ++k) {
            VARIANT copy;
            VariantInit(&copy);
            al_value v{AL_EMPTY, 0, nullptr, nullptr};
            if (SUCCEEDED(VariantCopy(&copy, &params->rgvarg[n - 1 - k])) && FAILED(capi::fromVariant(copy, v)))
                v = al_value{AL_EMPTY, 0, nullptr, nullptr};
            args.push_back(v);
        }
        HRESULT hr = handler_(context_, name.c_str(), id, args.data(), static_cast<int32_t>(args.size()));
        // The strings and objects end with the call, so a handler that wants to keep one must copy
        // it or add a reference.
        for (al_value& v : args) al_value_clear(&v);
        return hr;
    }

    // Waits for a handler running on another thread; on the handler's own thread the recursive
    // lock lets it through at once.
    void disconnect()
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        handler_ = nullptr;
        context_ = nullptr;
    }

private:
    std::string nameOf(DISPID id) const
    {
        if (!events_) return {};
        BSTR names[1] = {nullptr};
        UINT count = 0;
        // Room for one name is enough, since the member's own name comes first and the parameter
        // names are not wanted.
        if (FAILED(events_->GetNames(id, names, 1, &count)) || count == 0) return {};
        std::string name = automation::bstrToUtf8(names[0]);
        SysFreeString(names[0]);
        return name;
    }

    std::atomic<ULONG> refs_{1};
    IID iid_;
    ComPtr<ITypeInfo> events_;  // null when the object describes no events: names are then empty
    std::recursive_mutex mutex_;
    al_event_handler handler_;
    void* context_;
};

// What the client holds as an opaque pointer. sink is a plain pointer that owns the reference the
// Sink was created with, so it has to be released by hand.
struct Connection {
    ComPtr<IConnectionPoint> point;  // holds a reference on the object
    Sink* sink = nullptr;
    DWORD cookie = 0;
};

// The object's first connection point, its interface, and that interface's
// type information when the object's type library has it.
HRESULT eventSource(void* object, ComPtr<IConnectionPoint>& point, IID& iid, ComPtr<ITypeInfo>& events)
{
    if (!object) return E_POINTER;
    auto* dispatch = static_cast<IDispatch*>(object);
    ComPtr<IConnectionPointContainer> container;
    HRESULT hr = dispatch->QueryInterface(IID_IConnectionPointContainer, container.putVoid());
    if (FAILED(hr)) return hr;
    ComPtr<IEnumConnectionPoints> points;
    if (FAILED(hr = container->EnumConnectionPoints(points.put()))) return hr;
    ULONG fetched = 0;
    if (FAILED(hr = points->Next(1, point.put(), &fetched))) return hr;
    // An enumerator with nothing left answers S_FALSE, which FAILED does not catch, so the fetched
    // count decides whether there is a point.
    if (fetched != 1 || !point) return CONNECT_E_NOCONNECTION;
    if (FAILED(hr = point->GetConnectionInterface(&iid))) return hr;
    ComPtr<ITypeInfo> own;
    ComPtr<ITypeLib> lib;
    UINT index = 0;
    // The object describes only its own interface, so the way to the event interface leads through
    // the type library containing both. A failure here leaves events null and the result S_OK:
    // al_connect can do without names, while al_get_event_names reports the lack itself.
    if (SUCCEEDED(dispatch->GetTypeInfo(0, LOCALE_USER_DEFAULT, own.put())) && own &&
        SUCCEEDED(own->GetContainingTypeLib(lib.put(), &index)) && lib)
        lib->GetTypeInfoOfGuid(iid, events.put());
    return S_OK;
}

}  // namespace

using capi::finish;

AL_CAPI int32_t al_connect(void* object, al_event_handler handler, void* context, void** connection)
{
    if (!connection) return finish(E_POINTER);
    *connection = nullptr;
    if (!handler) return finish(E_POINTER);
    auto c = std::make_unique<Connection>();
    IID iid;
    ComPtr<ITypeInfo> events;
    HRESULT hr = eventSource(object, c->point, iid, events);
    // E_NOINTERFACE is what an object without a connection point container answers, so it gets a
    // description of its own.
    if (FAILED(hr)) return finish(hr, hr == E_NOINTERFACE ? "the object raises no events" : "");
    c->sink = new (std::nothrow) Sink(iid, std::move(events), handler, context);
    if (!c->sink) return finish(E_OUTOFMEMORY);
    hr = c->point->Advise(c->sink, &c->cookie);
    if (FAILED(hr)) {
        // The unique_ptr frees the Connection and its point, but not the sink behind the plain
        // pointer.
        c->sink->Release();
        return finish(hr);
    }
    *connection = c.release();
    return finish(S_OK);
}

// The connection is freed whatever Unadvise returns, so the pointer must not be used again even
// when the result is a failure.
AL_CAPI int32_t al_disconnect(void* connection)
{
    if (!connection) return finish(E_POINTER);
    auto* c = static_cast<Connection*>(connection);
    c->sink->disconnect();
    HRESULT hr = c->point->Unadvise(c->cookie);
    c->sink->Release();
    delete c;
    return finish(hr);
}

AL_CAPI int32_t al_get_event_names(void* object, char** names)
{
    if (!names) return finish(E_POINTER);
    *names = nullptr;
    ComPtr<IConnectionPoint> point;
    IID iid;
    ComPtr<ITypeInfo> events;
    HRESULT hr = eventSource(object, point, iid, events);
    if (FAILED(hr)) return finish(hr, hr == E_NOINTERFACE ? "the object raises no events" : "");
    if (!events) return finish(TYPE_E_ELEMENTNOTFOUND, "the object's type information does not describe its events");
    std::string out;
    TYPEATTR* attr = nullptr;
    if (FAILED(hr = events->GetTypeAttr(&attr))) return finish(hr);
    for (UINT i = 0; i < attr->cFuncs; ++i) {
        FUNCDESC* f = nullptr;
        // A function that cannot be described is left out of the list without failing the call.
        if (FAILED(events->GetFuncDesc(i, &f))) continue;
        BSTR name = nullptr;
        UINT count = 0;
        if (SUCCEEDED(events->GetNames(f->memid, &name, 1, &count)) && count == 1) {
            out += automation::bstrToUtf8(name);
            out += '\n';
            SysFreeString(name);
        }
        events->ReleaseFuncDesc(f);
    }
    events->ReleaseTypeAttr(attr);
    *names = capi::copyString(out);
    return finish(*names ? S_OK : E_OUTOFMEMORY);
}
