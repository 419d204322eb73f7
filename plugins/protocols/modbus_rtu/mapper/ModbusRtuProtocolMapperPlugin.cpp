#include "plugins/protocols/modbus_rtu/mapper/ModbusRtuProtocolMapperPlugin.h"

#include <QHash>
#include <QJsonValue>
#include <QString>

#include <mutex>
#include <optional>
#include <unordered_map>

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

using Attributes = QHash<QString, QJsonValue>;

// The attributes a mapped register's messages all share: everything but the value depends only on
// the register (its composite key holds endpoint, unit and address) and on its rule's source tag
// and unit. Built once per register and handed to every message as a shared copy, they cost no
// allocation and no string hash per message; a stage that adds attributes later detaches its own.
struct RegisterAttributes {
    QString sourceTag;
    QString unit;
    Attributes attributes;
};

// More registers than this per session and the table starts afresh: a bound for a line whose
// polling wanders over many addresses.
constexpr std::size_t kMaxRememberedRegisters = 4096;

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

        // Held for the whole response: the remembered register attributes are session state too.
        // The services called meanwhile never call back into the session.
        std::lock_guard<std::mutex> lock(m_mutex);
        std::optional<PendingRead> pending;
        {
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
            result.push_back(mappedMessage(frame, *mapRule, rawValue,
                                           registerAttributes(frame, *mapRule, compKey, response->unitId, addr)));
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
    static void addCommonAttributes(Attributes& attributes, const RawBusMessage& frame, std::uint64_t compKey,
                                    std::uint8_t unitId, std::uint16_t addr)
    {
        // Both keys are 32 and 64 bits wide, beyond what a JSON number holds exactly: text.
        attributes.insert(QStringLiteral("sourceEndpoint"), QString::number(frame.endpointHash));
        attributes.insert(QStringLiteral("compositeKey"), QString::number(compKey));
        attributes.insert(QStringLiteral("slaveId"), int(unitId));
        attributes.insert(QStringLiteral("registerAddress"), int(addr));
    }

    // The shared attributes of a mapped register, made on its first message and again whenever its
    // rule's source tag or unit has changed. The composite key includes the frame's endpoint hash,
    // so a remembered set always matches the frame's endpoint too. Called with m_mutex held.
    const Attributes& registerAttributes(const RawBusMessage& frame, const MappingLookupResult& rule,
                                         std::uint64_t compKey, std::uint8_t unitId, std::uint16_t addr)
    {
        auto it = m_registers.find(compKey);
        if (it != m_registers.end() && it->second.sourceTag == rule.sourceTag && it->second.unit == rule.unit)
            return it->second.attributes;
        if (it == m_registers.end()) {
            if (m_registers.size() >= kMaxRememberedRegisters)
                m_registers.clear();
            it = m_registers.emplace(compKey, RegisterAttributes{}).first;
        }
        RegisterAttributes& entry = it->second;
        entry.sourceTag = rule.sourceTag;
        entry.unit = rule.unit;
        entry.attributes = Attributes();
        addCommonAttributes(entry.attributes, frame, compKey, unitId, addr);
        entry.attributes.insert(QStringLiteral("mappingSource"), rule.sourceTag);
        if (!rule.unit.isEmpty())
            entry.attributes.insert(QStringLiteral("unit"), rule.unit);
        return entry.attributes;
    }

    static DOMMessage mappedMessage(const RawBusMessage& frame, const MappingLookupResult& rule,
                                    double rawValue, const Attributes& attributes)
    {
        DOMMessage msg;
        msg.messageId = rule.domPath;
        msg.pointId = rule.pointId.isEmpty() ? rule.domPath : rule.pointId;
        msg.metadataId = rule.metadataId;
        msg.timestamp = frame.timestampMs;
        msg.value = rawValue * rule.scale + rule.offset;
        msg.quality = DataQuality::GOOD;
        msg.attributes = attributes;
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
        addCommonAttributes(msg.attributes, frame, compKey, unitId, addr);
        msg.attributes.insert(QStringLiteral("unmapped"), true);
        return msg;
    }

    const MapperSessionContext m_context; // immutable; its services guard themselves
    // The pipeline serialises calls into one session, but the table is guarded all the same so that
    // a caller that does not cannot corrupt it.
    std::mutex m_mutex;
    QHash<std::uint8_t, PendingRead> m_lastReadHoldingRequest; // guarded by m_mutex
    // The shared attributes per mapped register.
    std::unordered_map<std::uint64_t, RegisterAttributes> m_registers; // guarded by m_mutex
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
