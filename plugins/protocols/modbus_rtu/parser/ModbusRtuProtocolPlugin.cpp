/*
 * Turns one raw Modbus RTU bus frame into a protocol envelope holding its decoded PDU record. Each
 * session passes the frame's payload and direction to decodeModbusRtu and moves the result into
 * the envelope. Sessions keep nothing between frames, so reset has no work to do. The plug-in can
 * be made as a shared pointer or as a bare pointer.
 */
#include "plugins/protocols/modbus_rtu/parser/ModbusRtuProtocolPlugin.h"

#include "plugins/protocols/modbus_rtu/codec/ModbusRtuCodec.h"

namespace quarnel::core::plugin_system {

namespace {

using message_bus::pipeline::protocol::ModbusRtuPdu;
using message_bus::pipeline::protocol::ProtocolEnvelope;
using message_bus::pipeline::protocol::ProtocolFamily;

class ModbusRtuSession : public IProtocolSession {
public:
    bool parse(const core::models::RawBusMessage& frame, ProtocolEnvelope& out) override
    {
        if (!frame.payload.valid())
            return false;
        const std::size_t n = frame.payload.length;
        const quint8* p = frame.payload.bytes();
        // A null or short payload returns false without touching `out`, unlike a failed decode
        // below.
        if (p == nullptr || n < 4)
            return false;
        ModbusRtuPdu pdu;
        if (!message_bus::pipeline::protocol::decodeModbusRtu(frame.direction, p, n, pdu, nullptr)) {
            // A rejected frame leaves the envelope with no family and no PDU, so a reused envelope
            // carries nothing from an earlier frame.
            out.family = ProtocolFamily::None;
            out.pdu = std::monostate{};
            return false;
        }
        out.family = ProtocolFamily::ModbusRtu;
        out.pdu = std::move(pdu);
        return true;
    }

    void reset() override {}
};

} // namespace

ModbusRtuProtocolPlugin::~ModbusRtuProtocolPlugin() = default;

QString ModbusRtuProtocolPlugin::pluginId() const
{
    return QStringLiteral("modbus_rtu");
}

core::models::ProtocolType ModbusRtuProtocolPlugin::protocolType() const
{
    return core::models::ProtocolType::MODBUS_RTU;
}

std::unique_ptr<IProtocolSession> ModbusRtuProtocolPlugin::createSession()
{
    return std::make_unique<ModbusRtuSession>();
}

std::shared_ptr<IProtocolPlugin> makeModbusRtuProtocolPlugin()
{
    return std::make_shared<ModbusRtuProtocolPlugin>();
}

IProtocolPlugin* createModbusRtuProtocolPluginRaw()
{
    // The caller must delete it.
    return new ModbusRtuProtocolPlugin();
}

} // namespace quarnel::core::plugin_system
