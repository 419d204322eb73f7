#pragma once

#include "device_bus/registry/IDeviceRegistry.h"
#include "device_bus/tree/DeviceTreeModel.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <utility>

namespace quarnel::device_bus::registry {

// The one device registry of the process: the running-device table and the road from hot-plug
// events to tree nodes. Not a Qt object.
//
// Threads: the hot-plug operations, registerDevice, unregisterDevice and listDevices run on the
// main thread; findById also runs on pipeline threads (device context of every frame of a device
// with an id), so the table sits under a shared lock and findById copies the record under it.
class DeviceRegistry final : public IDeviceRegistry {
public:
    // An empty handle makes the two hot-plug operations answer false.
    explicit DeviceRegistry(std::shared_ptr<DeviceTreeModel> treeModel);
    ~DeviceRegistry() override;
    DeviceRegistry(const DeviceRegistry&) = delete;
    DeviceRegistry& operator=(const DeviceRegistry&) = delete;

    void registerDevice(const quarnel::devices::DeviceInfo& info) override;
    void unregisterDevice(std::int32_t id) override;
    void unregisterDevice(std::int32_t id, const QString& endpoint) override;
    std::optional<quarnel::devices::DeviceInfo> findById(std::int32_t id) const override;
    std::vector<quarnel::devices::DeviceInfo> listDevices() const override;

    bool upsertFromMonitorEvent(const quarnel::device_bus::monitor::DeviceEvent& ev) override;
    bool markOfflineFromMonitorEvent(const quarnel::device_bus::monitor::DeviceEvent& ev) override;

    // Pure functions of one event. The monitor service debounces on buildStableKey too, so that
    // its window follows the same identity the tree does.

    // The device's identity across events; empty when the event names none.
    static QString buildStableKey(const quarnel::device_bus::monitor::DeviceEvent& ev);
    // Id for a node this event may create: "dev_" + 12 hex digits of the key's SHA-1, or for a
    // non-serial-port device with a serial number "dev_serial_" + safeIdText(serial).
    static QString buildPreferredNodeId(const quarnel::device_bus::monitor::DeviceEvent& ev,
                                        const QString& stableKey);
    static QString inferType(const quarnel::device_bus::monitor::DeviceEvent& ev);
    static QString inferEndpoint(const quarnel::device_bus::monitor::DeviceEvent& ev);
    static QString inferName(const quarnel::device_bus::monitor::DeviceEvent& ev);
    static QJsonObject buildParams(const quarnel::device_bus::monitor::DeviceEvent& ev);

    // Text a device supplies about itself, made fit for a node id: ASCII letters, digits and
    // "-_.:" pass; any other character becomes "_", and then "_" + 8 hex digits of the SHA-1 of
    // the raw text follow, so that texts differing only in replaced characters stay apart. Clean
    // text comes back unchanged.
    static QString safeIdText(const QString& raw);

private:
    std::shared_ptr<DeviceTreeModel> m_treeModel; // main thread only
    // A record's place in the table: its id, and for a negative id also its endpoint (empty
    // otherwise), so that devices without an id keep one record per line.
    using RecordKey = std::pair<std::int32_t, QString>;
    struct Record {
        quarnel::devices::DeviceInfo info;
        std::uint64_t order = 0; // registration order: listing order, and "last" for findById
    };
    static RecordKey keyOf(std::int32_t id, const QString& endpoint);

    // Guarded by m_devicesMutex: written on the main thread holding it exclusively, read holding it
    // shared.
    std::map<RecordKey, Record> m_devices;
    std::uint64_t m_nextOrder = 0;
    mutable std::shared_mutex m_devicesMutex;
};

} // namespace quarnel::device_bus::registry
