#include "plugins/protocols/modbus_rtu/mapper/ModbusRtuProtocolMapperPlugin.h"

#include <QHash>
#include <QJsonValue>
#include <QString>

#include <mutex>
#include <optional>

namespace quarnel::message_bus::pipeline::protocol::modbusrtu {

namespace {

using core::models::DataQuality;
using core::models::DOMMessage;
using core::models::ProtocolType;
using core::models::RawBusMessage;
using core::plugin_system::DiscoveryRecord;
using core::plugin_system::IProtocolMapperSession;
using core::plugin_system::MapperSessionContext;
using core::plugin_system::MappingLookupResult;

// What a response is paired with: without the quantity a response of another read, or one whose
// request was never seen, would be mapped onto the wrong addresses.
struct PendingRead {
    std::uint16_t startAddress = 0;
    std::uint16_t quantity = 0;
};

class ModbusRtuMapperSession : public IProtocolMapperSession {
public:
    explicit ModbusRtuMapperSession(MapperSessionContext context) : m_context(std::move(context)) {}

    std::vector<DOMMessage> map(const RawBusMessage& frame, const ProtocolEnvelope& envelope) override
    {
        std::vector<DOMMessage> result;
        if (envelope.family != ProtocolFamily::ModbusRtu)
            return result;
        const auto* pdu = std::get_if<ModbusRtuPdu>(&envelope.pdu);
        if (pdu == nullptr)
            return result;

        if (const auto* request = std::get_if<ReadHoldingRegistersRequest>(pdu)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lastReadHoldingRequest.insert(request->unitId,
                                            PendingRead{request->startAddress, request->quantity});
            return result;
        }
        const auto* response = std::get_if<ReadHoldingRegistersResponse>(pdu);
        if (response == nullptr)
            return result;

        std::optional<PendingRead> pending;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto it = m_lastReadHoldingRequest.constFind(response->unitId);
            if (it != m_lastReadHoldingRequest.constEnd())
                pending = *it;
        }
        if (!pending || pending->quantity != response->registers.size())
            return result;

        result.reserve(static_cast<std::size_t>(response->registers.size()));
        for (qsizetype i = 0; i < response->registers.size(); ++i) {
            const auto addr = static_cast<std::uint16_t>(pending->startAddress + i);
            const std::uint64_t compKey =
                buildCompositeKey(frame.endpointHash, frame.protocol, response->unitId, addr);
            std::optional<MappingLookupResult> mapRule;
            if (m_context.mappingLookup != nullptr)
                mapRule = m_context.mappingLookup->find(frame, compKey);
            const double rawValue = response->registers[i];
            if (!mapRule) {
                if (m_context.discoverySink != nullptr) {
                    m_context.discoverySink->reportUnmapped(DiscoveryRecord{
                        compKey, frame.endpointHash, frame.protocol, response->unitId, addr, rawValue,
                        frame.timestampMs});
                }
                if (m_context.sniffingEnabled && m_context.sniffingEnabled())
                    result.push_back(unmappedMessage(frame, compKey, response->unitId, addr, rawValue));
                continue;
            }
            result.push_back(mappedMessage(frame, *mapRule, compKey, response->unitId, addr, rawValue));
        }
        return result;
    }

    // Keeps the pending requests: a response after a reset still belongs to its request.
    void reset() override {}

    static std::uint64_t buildCompositeKey(std::uint32_t endpointHash, ProtocolType protocol,
                                           std::uint8_t slaveId, std::uint16_t address)
    {
        return (static_cast<std::uint64_t>(endpointHash) << 32)
               | (static_cast<std::uint64_t>(static_cast<std::uint16_t>(protocol)) << 24)
               | (static_cast<std::uint64_t>(slaveId) << 16) | address;
    }

private:
    static void addCommonAttributes(DOMMessage& msg, const RawBusMessage& frame, std::uint64_t compKey,
                                    std::uint8_t unitId, std::uint16_t addr)
    {
        // Both keys are 32 and 64 bits wide, beyond what a JSON number holds exactly: text.
        msg.attributes.insert(QStringLiteral("sourceEndpoint"), QString::number(frame.endpointHash));
        msg.attributes.insert(QStringLiteral("compositeKey"), QString::number(compKey));
        msg.attributes.insert(QStringLiteral("slaveId"), int(unitId));
        msg.attributes.insert(QStringLiteral("registerAddress"), int(addr));
    }

    static DOMMessage mappedMessage(const RawBusMessage& frame, const MappingLookupResult& rule,
                                    std::uint64_t compKey, std::uint8_t unitId, std::uint16_t addr,
                                    double rawValue)
    {
        DOMMessage msg;
        msg.messageId = rule.domPath;
        msg.pointId = rule.pointId.isEmpty() ? rule.domPath : rule.pointId;
        msg.metadataId = rule.metadataId;
        msg.timestamp = frame.timestampMs;
        msg.value = rawValue * rule.scale + rule.offset;
        msg.quality = DataQuality::GOOD;
        addCommonAttributes(msg, frame, compKey, unitId, addr);
        msg.attributes.insert(QStringLiteral("mappingSource"), rule.sourceTag);
        if (!rule.unit.isEmpty())
            msg.attributes.insert(QStringLiteral("unit"), rule.unit);
        return msg;
    }

    static DOMMessage unmappedMessage(const RawBusMessage& frame, std::uint64_t compKey,
                                      std::uint8_t unitId, std::uint16_t addr, double rawValue)
    {
        DOMMessage msg;
        msg.messageId = QStringLiteral("modbus.unmapped:%1").arg(compKey);
        msg.timestamp = frame.timestampMs;
        msg.value = rawValue;
        msg.quality = DataQuality::GOOD;
        addCommonAttributes(msg, frame, compKey, unitId, addr);
        msg.attributes.insert(QStringLiteral("unmapped"), true);
        return msg;
    }

    const MapperSessionContext m_context; // immutable; its services guard themselves
    // The pipeline serialises calls into one session, but the table is guarded all the same so that
    // a caller that does not cannot corrupt it.
    std::mutex m_mutex;
    QHash<std::uint8_t, PendingRead> m_lastReadHoldingRequest; // guarded by m_mutex
};

class ModbusRtuProtocolMapperPlugin : public core::plugin_system::IProtocolMapperPlugin {
public:
    QString pluginId() const override { return QStringLiteral("modbus_rtu_mapper"); }
    ProtocolType protocolType() const override { return ProtocolType::MODBUS_RTU; }

    std::unique_ptr<IProtocolMapperSession> createMapperSession() override
    {
        return std::make_unique<ModbusRtuMapperSession>(MapperSessionContext{});
    }

    std::unique_ptr<IProtocolMapperSession> createMapperSession(const MapperSessionContext& ctx) override
    {
        return std::make_unique<ModbusRtuMapperSession>(ctx);
    }
};

} // namespace

std::shared_ptr<core::plugin_system::IProtocolMapperPlugin> makeModbusRtuProtocolMapperPlugin()
{
    return std::make_shared<ModbusRtuProtocolMapperPlugin>();
}

core::plugin_system::IProtocolMapperPlugin* createModbusRtuProtocolMapperPluginRaw()
{
    return new ModbusRtuProtocolMapperPlugin();
}

} // namespace quarnel::message_bus::pipeline::protocol::modbusrtu
