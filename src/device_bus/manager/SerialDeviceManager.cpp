#include "device_bus/manager/SerialDeviceManager.h"

#include "core/files/JsonFileWriter.h"
#include "core/logging/LineBudget.h"
#include "device_bus/registry/IDeviceRegistry.h"
#include "device_bus/tree/DeviceTreeModel.h"
#include "devices/DeviceTypes.h"
#include "hardware/drivers/serial/SerialCapabilities.h"
#include "hardware/drivers/serial/SerialEndpoint.h"
#include "hardware/drivers/serial/SerialQtDriver.h"
#include "message_bus/ingress/DriverIngressAdapter.h"

#include <QDebug>
#include <QJsonValue>

#include <algorithm>
#include <array>
#include <utility>

namespace quarnel::device_bus::manager {

namespace {

namespace caps = hardware::drivers::serial::capabilities;
using devices::physical::SerialDevice;
using hardware::drivers::serial::SerialQtDriver;

// The line settings a node's "params" hold, in the order the set-up writes them back.
const std::array<QString, 5> kLineSettingKeys{QStringLiteral("baudRate"), QStringLiteral("dataBits"),
                                              QStringLiteral("parity"), QStringLiteral("stopBits"),
                                              QStringLiteral("flowControl")};

bool setIfChanged(QJsonObject& object, const QString& key, const QJsonValue& value)
{
    const auto it = object.constFind(key);
    if (it != object.constEnd() && it.value() == value)
        return false;
    object.insert(key, value);
    return true;
}

// Writes the settled settings into the node at nodeIndex, provided it still carries the endpoint
// (ids may repeat and endpoints may be shared, so the node is named by its position).
bool persistSerialParams(DeviceTreeModel* treeModel, int nodeIndex, const QString& endpoint,
                         const QJsonObject& settings, const std::function<void()>& dirtyCb)
{
    if (treeModel == nullptr || endpoint.isEmpty() || settings.isEmpty() || nodeIndex < 0)
        return false;
    // Edited as a copy and put back whole (the main thread is the tree's only writer, so the copy
    // cannot go stale): the tree keeps its indexes and stored size up to date for the one node, and
    // takes its lock only to store it. The dirty callback comes after, so it may do anything with
    // the tree.
    const QList<DeviceTreeNode>& nodes = treeModel->nodes();
    if (nodeIndex >= nodes.size() || nodes.at(nodeIndex).endpoint != endpoint)
        return false;
    DeviceTreeNode node = nodes.at(nodeIndex);
    bool changed = false;
    for (const QString& key : kLineSettingKeys) {
        if (setIfChanged(node.params, key, settings.value(key)))
            changed = true;
    }
    if (!changed)
        return false;
    treeModel->replaceNode(nodeIndex, std::move(node));
    if (dirtyCb)
        dirtyCb();
    return true;
}

// A setting the line does not take would otherwise be replaced in silence: on a bus that a typo
// sets to the wrong speed the daemon reads garbage with no hint why.
void warnReplacedSettings(const QString& endpoint, const QJsonObject& params)
{
    for (const caps::ReplacedSetting& r : caps::replacedSettings(params)) {
        qWarning() << "DeviceBusManager: serial setting replaced by its default endpoint=" << endpoint
                   << "key=" << r.key << "given=" << core::files::jsonText(r.given).constData()
                   << "used=" << core::files::jsonText(r.used).constData();
    }
}

QSerialPort::Parity portParity(const QString& parity)
{
    if (parity == QLatin1String("even"))
        return QSerialPort::EvenParity;
    if (parity == QLatin1String("odd"))
        return QSerialPort::OddParity;
    return QSerialPort::NoParity;
}

QSerialPort::FlowControl portFlowControl(const QString& flow)
{
    if (flow == QLatin1String("hardware"))
        return QSerialPort::HardwareControl;
    if (flow == QLatin1String("software"))
        return QSerialPort::SoftwareControl;
    return QSerialPort::NoFlowControl;
}

// The table's endpoint that names the same line as `endpoint`, or an empty text.
QString sameLineIn(const SerialDeviceTable& table, const QString& endpoint)
{
    if (table.contains(endpoint))
        return endpoint;
    const QString resolved = hardware::drivers::serial::resolveSerialEndpointPath(endpoint);
    if (resolved.isEmpty())
        return QString();
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        if (hardware::drivers::serial::resolveSerialEndpointPath(it.key()) == resolved)
            return it.key();
    }
    return QString();
}

} // namespace

bool isOfSerialKind(const DeviceTreeNode& node)
{
    const devices::DeviceKind byType = devices::kindFromType(node.type);
    if (byType == devices::DeviceKind::Serial)
        return true;
    return byType == devices::DeviceKind::Unknown
        && devices::inferDeviceKindFromEndpoint(node.endpoint) == devices::DeviceKind::Serial;
}

bool initializeSerialDeviceWithDeps(const QString& endpoint, const QJsonObject& params, const SerialInitDeps& deps,
                                    int nodeIndex, hardware::drivers::serial::PseudoTerminals pseudoTerminals)
{
    if (deps.serialDevicesByEndpoint == nullptr)
        return false;
    SerialDeviceTable& table = *deps.serialDevicesByEndpoint;
    const QString existing = sameLineIn(table, endpoint);
    if (!existing.isEmpty()) {
        if (existing == endpoint)
            qWarning() << "DeviceBusManager: serial device already exists for" << endpoint;
        else
            qWarning() << "DeviceBusManager: serial device already exists for" << endpoint << "opened as"
                       << existing;
        return false;
    }

    warnReplacedSettings(endpoint, params);
    const caps::SerialDefaults settings = caps::settleLineSettings(params);
    persistSerialParams(deps.treeModel, nodeIndex, endpoint, caps::lineSettingsToJson(settings), deps.dirtyCb);

    auto driver = std::make_unique<SerialQtDriver>();
    driver->SetBaudRate(static_cast<QSerialPort::BaudRate>(settings.baudRate));
    driver->SetDataBits(static_cast<QSerialPort::DataBits>(settings.dataBits));
    driver->SetParity(portParity(settings.parity));
    driver->SetStopBits(settings.stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop);
    driver->SetFlowControl(portFlowControl(settings.flowControl));
    driver->SetPseudoTerminals(pseudoTerminals);
    if (deps.ioThread != nullptr)
        driver->moveToThread(deps.ioThread);

    devices::DeviceInfo info;
    info.id = -1;
    info.endpoint = endpoint;
    info.type = QStringLiteral("serial");
    info.kind = devices::DeviceKind::Serial;
    info.protocol = caps::protocolFromParams(params);

    const SerialDevice::Config config{endpoint,         settings.baudRate, settings.dataBits,
                                      settings.parity,  settings.stopBits, settings.flowControl};
    QSharedPointer<SerialDevice> device = SerialDevice::createShared(std::move(driver), config, info);
    device->bindIngress(deps.ingressAdapter, deps.memoryPool);

    if (!device->start()) {
        // At the rate of a client's node edits when the line fails to open on each (SerialDevice::start).
        static core::logging::LineBudget failedStarts(QStringLiteral("DeviceBusManager: failed to start serial device"),
                                                      core::logging::kSerialOpenBurst);
        if (failedStarts.take())
            qCritical() << "DeviceBusManager: failed to start serial device for" << endpoint;
        return false;
    }
    // Only a device that runs is listed: a record registered before the start would show a port
    // that never opened as online.
    if (deps.registry != nullptr)
        deps.registry->registerDevice(info);
    table.insert(endpoint, device);
    return true;
}

bool writeSettledLineSettings(DeviceTreeModel* treeModel, int nodeIndex, const QString& endpoint,
                              const QJsonObject& params, const std::function<void()>& dirtyCb)
{
    const bool changed = persistSerialParams(treeModel, nodeIndex, endpoint,
                                             caps::lineSettingsToJson(caps::settleLineSettings(params)), dirtyCb);
    // Every reconcile comes here for every running line: only the edit that brought the value is
    // reported, not the node that keeps it.
    if (changed)
        warnReplacedSettings(endpoint, params);
    return changed;
}

hardware::drivers::serial::PseudoTerminals pseudoTerminalsFor(const DeviceTreeNode& node)
{
    using hardware::drivers::serial::PseudoTerminals;
    return !node.endpointSetOverHttp.isEmpty() && node.endpointSetOverHttp == node.endpoint ? PseudoTerminals::Refuse
                                                                                         : PseudoTerminals::Accept;
}

bool wantsSerialLine(const DeviceTreeNode& node)
{
    return node.enabled && node.params.value(QStringLiteral("online")).toBool(true) && isOfSerialKind(node);
}

bool isLineParamsKey(const QString& key)
{
    return key == QLatin1String("protocol")
        || std::find(kLineSettingKeys.begin(), kLineSettingKeys.end(), key) != kLineSettingKeys.end();
}

bool serialViewDiffers(const DeviceTreeNode& before, const DeviceTreeNode& after)
{
    const bool wanted = wantsSerialLine(before);
    if (wanted != wantsSerialLine(after))
        return true;
    if (!wanted)
        return false;
    if (before.endpoint != after.endpoint || pseudoTerminalsFor(before) != pseudoTerminalsFor(after))
        return true;
    static const QString protocol = QStringLiteral("protocol");
    if (before.params.value(protocol) != after.params.value(protocol))
        return true;
    for (const QString& key : kLineSettingKeys) {
        if (before.params.value(key) != after.params.value(key))
            return true;
    }
    return false;
}

bool serialSettingsDiffer(const devices::physical::SerialDevice& device, const QJsonObject& params)
{
    const caps::SerialDefaults wanted = caps::settleLineSettings(params);
    const SerialDevice::Config& c = device.config();
    const caps::SerialDefaults running{c.baudRate, c.dataBits, c.parity, c.stopBits, c.flowControl};
    return !(wanted == running) || caps::protocolFromParams(params) != device.deviceInfo().protocol;
}

} // namespace quarnel::device_bus::manager
