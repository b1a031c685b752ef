/*
 * Keeps the event sinks connected to an object and calls them when it fires an event. Advise asks
 * a sink for the point's event interface and stores the pointer in a slot; the cookie it returns
 * is the slot's index plus one, and Unadvise empties that slot again. fire and the enumerators
 * work on snapshots with references of their own, so connections may change while they are in use.
 * The container part finds an object's points by interface or enumerates them. Each point guards
 * its slots with its own mutex, which is not held while fire calls the sinks.
 */
#include "platform/automation/connection.h"

namespace automation {

namespace {

// An enumerator over a snapshot. Item: CONNECTDATA or IConnectionPoint*; each
// handed out with a reference for the caller.
template <class Itf, class Item, const IID& Iid>
class Enumerator : public Itf, public ObjectBase {
public:
    static constexpr bool aggregatable = false;
    static std::span<const InterfaceEntry> interfaces()
    {
        static const InterfaceEntry t[] = {entry<Enumerator, Itf>(Iid)};
        return t;
    }
    // The items arrive with borrowed pointers, which the caller must keep alive until the
    // constructor has added a reference to each; the destructor gives those back.
    Enumerator(std::vector<Item> items, std::size_t position) : items_(std::move(items)), position_(position)
    {
        for (Item& i : items_) unknownOf(i)->AddRef();
    }
    ~Enumerator()
    {
        for (Item& i : items_) unknownOf(i)->Release();
    }

    HRESULT Next(ULONG count, Item* out, ULONG* fetched) override
    {
        // fetched may be null only when at most one item is asked for, since the caller could not
        // otherwise tell how many were written. With three items and position 2, Next(2) writes
        // one item and returns S_FALSE.
        if (!out || (count > 1 && !fetched)) return E_POINTER;
        ULONG n = 0;
        std::lock_guard<std::mutex> guard(mutex_);
        while (n < count && position_ < items_.size()) {
            out[n] = items_[position_++];
            unknownOf(out[n])->AddRef();
            ++n;
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::size_t left = items_.size() - position_;
        // Limited to what is left, so the position never passes the end: with three items at
        // position 2, Skip(5) moves to 3 and returns S_FALSE.
        position_ += std::min<std::size_t>(count, left);
        return count <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        position_ = 0;
        return S_OK;
    }
    HRESULT Clone(Itf** copy) override
    {
        std::size_t at;
        {
            // Only the position changes after construction, so it alone is read under the lock;
            // the items can be copied without it.
            std::lock_guard<std::mutex> guard(mutex_);
            at = position_;
        }
        return ComObject<Enumerator>::create(nullptr, Iid, reinterpret_cast<void**>(copy), items_, at);
    }

private:
    // These two overloads are what lets the same template count references for both kinds of item.
    static IUnknown* unknownOf(const CONNECTDATA& d) { return d.pUnk; }
    static IUnknown* unknownOf(IConnectionPoint* p) { return p; }

    std::mutex mutex_;
    std::vector<Item> items_;
    std::size_t position_;
};

using ConnectionsEnum = Enumerator<IEnumConnections, CONNECTDATA, IID_IEnumConnections>;
using PointsEnum = Enumerator<IEnumConnectionPoints, IConnectionPoint*, IID_IEnumConnectionPoints>;

}  // namespace

ConnectionPoint::ConnectionPoint(IConnectionPointContainer* container, const IID& iid, std::size_t maxSinks)
    : container_(container), iid_(iid), maxSinks_(maxSinks)
{
}

ConnectionPoint::~ConnectionPoint()
{
    // Releases the sinks that were never unadvised.
    for (IUnknown* s : slots_)
        if (s) s->Release();
}

HRESULT ConnectionPoint::QueryInterface(REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
        *out = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid)
{
    if (!iid) return E_POINTER;
    *iid = iid_;
    return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container)
{
    if (!container) return E_POINTER;
    *container = container_;
    container_->AddRef();
    return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie)
{
    if (!cookie) return E_POINTER;
    *cookie = 0;
    if (!sink) return E_POINTER;
    void* p = nullptr;
    // Asked before the lock is taken, because this runs the sink's code. The reference it returns
    // is the one the slot keeps, so it must be released if no slot is found.
    if (FAILED(sink->QueryInterface(iid_, &p)) || !p) return CONNECT_E_CANNOTCONNECT;
    auto* s = static_cast<IUnknown*>(p);
    std::lock_guard<std::mutex> guard(mutex_);
    // The first empty slot is reused: with slots A, empty, C the new sink gets index 1 and cookie
    // 2, even when the limit is 3. A cookie can therefore be given out again after its Unadvise.
    std::size_t i = 0;
    while (i < slots_.size() && slots_[i]) ++i;
    if (i == slots_.size()) {
        if (slots_.size() >= maxSinks_) {
            s->Release();
            return CONNECT_E_ADVISELIMIT;
        }
        slots_.push_back(nullptr);
    }
    slots_[i] = s;
    *cookie = static_cast<DWORD>(i + 1);
    return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie)
{
    IUnknown* s = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (cookie == 0 || cookie > slots_.size() || !slots_[cookie - 1]) return CONNECT_E_NOCONNECTION;
        s = slots_[cookie - 1];
        // The slot is emptied, not erased, because erasing would shift the later slots and make
        // their cookies wrong.
        slots_[cookie - 1] = nullptr;
    }
    s->Release();  // outside the lock: the sink may call back
    return S_OK;
}

// Lets fire call the sinks without the lock, so that a sink may call Advise or Unadvise from its
// handler.
std::vector<ComPtr<IUnknown>> ConnectionPoint::sinks() const
{
    std::vector<ComPtr<IUnknown>> out;
    std::lock_guard<std::mutex> guard(mutex_);
    for (IUnknown* s : slots_)
        if (s) out.emplace_back(s);
    return out;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** connections)
{
    if (!connections) return E_POINTER;
    std::vector<CONNECTDATA> items;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Copies bare pointers, with the same index-plus-one cookies that Advise gave out.
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i]) items.push_back({slots_[i], static_cast<DWORD>(i + 1)});
        // The enumerator adds its own references before the lock is left.
        return ComObject<ConnectionsEnum>::create(nullptr, IID_IEnumConnections,
                                                  reinterpret_cast<void**>(connections), std::move(items), 0);
    }
}

// Sinks are called in slot order and the last one's result is returned, S_OK when there are none.
// A sink unadvised after the snapshot was taken can still receive this event.
HRESULT ConnectionPoint::fire(DISPID id, DISPPARAMS* params)
{
    HRESULT last = S_OK;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    for (const ComPtr<IUnknown>& s : sinks()) {
        // The slot holds the sink's event interface, a dispatch interface.
        auto* sink = static_cast<IDispatch*>(s.get());
        last = sink->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, params ? params : &none, nullptr,
                            nullptr, nullptr);
    }
    return last;
}

HRESULT ConnectionPointContainerImpl::EnumConnectionPoints(IEnumConnectionPoints** points)
{
    if (!points) return E_POINTER;
    std::vector<IConnectionPoint*> items(points_.begin(), points_.end());
    return ComObject<PointsEnum>::create(nullptr, IID_IEnumConnectionPoints, reinterpret_cast<void**>(points),
                                         std::move(items), 0);
}

HRESULT ConnectionPointContainerImpl::FindConnectionPoint(REFIID iid, IConnectionPoint** point)
{
    if (!point) return E_POINTER;
    *point = nullptr;
    for (ConnectionPoint* p : points_)
        if (p->iid() == iid) {
            *point = p;
            // The caller gets a reference of its own and has to release it.
            p->AddRef();
            return S_OK;
        }
    return CONNECT_E_NOCONNECTION;
}

}  // namespace automation
