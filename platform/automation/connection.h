// Connection points: how an object tells connected client sinks about events.
//
// A container class derives from ConnectionPointContainerImpl and holds one
// ConnectionPoint member per event interface, registered in its constructor.
// A connection point lives inside its container and counts its references on
// it, so a client holding a connection point keeps the container alive.
//
// The sink list only grows: Unadvise empties a slot, and the next Advise
// reuses the first empty slot. A cookie is the slot number + 1 (0 is never a
// cookie). Events are sent to a snapshot of the list taken under the lock, so
// a sink that advises or unadvises while being called is safe.
#pragma once

#include <mutex>
#include <vector>

#include "platform/automation/interfaces.h"
#include "platform/automation/object.h"

namespace automation {

class ConnectionPoint final : public IConnectionPoint {
public:
    // REQUIRES: container outlives the connection point (it is a member of it).
    ConnectionPoint(IConnectionPointContainer* container, const IID& iid, std::size_t maxSinks = 65536);
    ~ConnectionPoint();
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return container_->AddRef(); }
    ULONG Release() override { return container_->Release(); }

    HRESULT GetConnectionInterface(IID* iid) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
    // CONNECT_E_CANNOTCONNECT when the sink does not implement the interface,
    // CONNECT_E_ADVISELIMIT when the list is full.
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
    // CONNECT_E_NOCONNECTION for a cookie that names no connected sink.
    HRESULT Unadvise(DWORD cookie) override;
    HRESULT EnumConnections(IEnumConnections** connections) override;

    const IID& iid() const { return iid_; }
    // The connected sinks in list order, each with a reference held.
    std::vector<ComPtr<IUnknown>> sinks() const;
    // Calls method `id` with no arguments on every connected sink, in list
    // order (empty slots skipped), with the null interface identity, the
    // user-default locale and the method flag; returns the last result
    // (S_OK when nobody is connected).
    HRESULT fire(DISPID id, DISPPARAMS* params = nullptr);

private:
    IConnectionPointContainer* container_;
    IID iid_;
    std::size_t maxSinks_;
    mutable std::mutex mutex_;
    std::vector<IUnknown*> slots_;  // each holds one reference; null: empty
};

class ConnectionPointContainerImpl : public IConnectionPointContainer {
public:
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override;
    // CONNECT_E_NOCONNECTION when the object has no point for iid.
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;

protected:
    void addConnectionPoint(ConnectionPoint* point) { points_.push_back(point); }

private:
    std::vector<ConnectionPoint*> points_;
};

}  // namespace automation
