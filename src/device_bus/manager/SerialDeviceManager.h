#pragma once

#include "core/memory/MemoryPool.h"
#include "device_bus/tree/DeviceTreeNode.h"
#include "devices/physical/SerialDevice.h"
#include "hardware/drivers/serial/SerialEndpoint.h"

#include <QHash>
#include <QJsonObject>
#include <QSharedPointer>
#include <QString>

#include <functional>
#include <memory>

class DeviceTreeModel;
class QThread;

namespace quarnel::device_bus::registry {
class IDeviceRegistry;
}
namespace quarnel::message_bus::ingress {
class DriverIngressAdapter;
}
namespace quarnel::message_bus::egress {
class EgressRouter;
}

namespace quarnel::device_bus::manager {

// The running serial devices by endpoint, at most one per line.
using SerialDeviceTable = QHash<QString, QSharedPointer<devices::physical::SerialDevice>>;

// What one serial set-up works with; the device bus manager fills it from its own members. Nothing
// here is owned.
struct SerialInitDeps {
    DeviceTreeModel* treeModel = nullptr;          // receives the settled line settings; may be null
    std::function<void()> dirtyCb;                 // called after the node's settings changed
    registry::IDeviceRegistry* registry = nullptr; // receives the record of a started device; may be null
    message_bus::ingress::DriverIngressAdapter* ingressAdapter = nullptr; // bound to the device; may be null
    std::shared_ptr<core::memory::MemoryPool> memoryPool;                 // bound to the device; may be empty
    message_bus::egress::EgressRouter* egressRouter = nullptr; // carried; the set-up binds nothing to it
    SerialDeviceTable* serialDevicesByEndpoint = nullptr;      // required; receives the started device
    QThread* ioThread = nullptr; // the driver is moved there before it opens; null keeps it on this thread
};

// Sets up one serial device from the device-tree node at `nodeIndex` (its position in tree order;
// -1 for an endpoint no node carries): settles the node's line settings (with a warning for each
// value given that is replaced by its default) and writes them back into that node, creates the
// driver and the device, binds it to the ingress adapter and the pool, starts it and, once it runs,
// registers its record and enters it into the table. True when a new device was started and
// entered.
//
// Refused (false, with a warning) when the table holds a device on the same line already, under
// this endpoint or another one that resolves to the same path (/dev/serial/by-id/... and the
// /dev/ttyUSBn it points to). A device that does not start is neither registered nor entered.
//
// Main thread. Takes the tree's write lock only around the edit of the node; the dirty callback
// runs after it is released, so the callback may do anything with the tree.
// pseudoTerminals: the node's rule, pseudoTerminalsFor.
bool initializeSerialDeviceWithDeps(
    const QString& endpoint, const QJsonObject& params, const SerialInitDeps& deps, int nodeIndex,
    hardware::drivers::serial::PseudoTerminals pseudoTerminals = hardware::drivers::serial::PseudoTerminals::Accept);

// Writes the line settings that `params` settle to into the node at `nodeIndex`, provided it still
// carries the endpoint, and calls dirtyCb when that changed the node. For a device that already
// runs at them: a node that asks for a value the line cannot take then says what the line runs at,
// and the replaced value is warned about as at set-up.
bool writeSettledLineSettings(DeviceTreeModel* treeModel, int nodeIndex, const QString& endpoint,
                              const QJsonObject& params, const std::function<void()>& dirtyCb);

// The rule for pseudo-terminals that the node's endpoint is opened under: refused while the endpoint
// is the one an HTTP edit admitted (DeviceTreeNode::endpointSetOverHttp), as the edit's check refused
// them.
hardware::drivers::serial::PseudoTerminals pseudoTerminalsFor(const DeviceTreeNode& node);

// Whether a node stands for a serial line, which the device bus opens while the node is enabled and
// online: its type decides whenever it names a known kind; only an unknown type lets the endpoint
// decide.
bool isOfSerialKind(const DeviceTreeNode& node);

// Whether a node asks for its serial line to run: of serial kind, enabled, and online ("online" absent
// or not a boolean counts as online).
bool wantsSerialLine(const DeviceTreeNode& node);

// Whether a key of a node's "params" is one the serial reconcile reads: a line setting or "protocol".
bool isLineParamsKey(const QString& key);

// Whether the serial reconcile tells the two states of a node apart: whether the node asks for a line,
// on which endpoint, at which line settings and protocol (as written, before they are settled), and
// under which rule for pseudo-terminals. Between two states it does not tell apart, the reconcile has
// nothing to do for the node; a node that asks for no line in either state changes nothing for it.
bool serialViewDiffers(const DeviceTreeNode& before, const DeviceTreeNode& after);

// Whether a node's "params" now ask for other line settings or another protocol than the device
// was started with: a device that differs has to be set up again to follow its node.
bool serialSettingsDiffer(const devices::physical::SerialDevice& device, const QJsonObject& params);

} // namespace quarnel::device_bus::manager
