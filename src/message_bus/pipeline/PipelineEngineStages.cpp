// The stages that run on a parse worker (or the single worker) for one frame: parse and map
// through the protocol plug-ins, device context, range filter, validation, transform, enrichment
// and derivation.

#include "message_bus/pipeline/PipelineEngine.h"

#include "core/metadata/ProfileRegistry.h"
#include "core/plugin_system/PluginManager.h"
#include "device_bus/DeviceBus.h"
#include "message_bus/pipeline/DeviceContext.h"
#include "message_bus/pipeline/ThreadSessionCache.h"
#include "message_bus/pipeline/derivation/DerivationEngine.h"
#include "message_bus/pipeline/discovery/DiscoveryPool.h"
#include "message_bus/pipeline/mapping/MappingRegistry.h"
#include "message_bus/pipeline/rules/DynamicRuleRegistry.h"
#include "message_bus/pipeline/stages/3_filters/ProtocolParseFilter.h"

#include <QDebug>
#include <QLoggingCategory>

namespace quarnel::message_bus::pipeline {

namespace {

using core::models::DOMMessage;
using core::models::EnrichedMessage;
using core::models::ProtocolType;
using core::models::RawBusMessage;
using core::plugin_system::DiscoveryRecord;
using core::plugin_system::IDiscoverySink;
using core::plugin_system::IMappingLookup;
using core::plugin_system::IProtocolMapperSession;
using core::plugin_system::IProtocolSession;
using core::plugin_system::MapperSessionContext;
using core::plugin_system::MappingLookupResult;
using stages::filters::valueText;

QString protocolNormForProfile(ProtocolType protocol)
{
    switch (protocol) {
    case ProtocolType::MODBUS_RTU: return QStringLiteral("modbus_rtu");
    case ProtocolType::MODBUS_ASCII: return QStringLiteral("modbus_ascii");
    case ProtocolType::MODBUS_TCP: return QStringLiteral("modbus_tcp");
    default: return QString();
    }
}

// The engine's mapping lookup: the runtime mapping table first, then, for Modbus RTU frames
// only, the device profiles. Stateless; the registries carry their own locks.
class MappingLookupAdapter final : public IMappingLookup {
public:
    std::optional<MappingLookupResult> find(const RawBusMessage& frame, std::uint64_t compositeKey) const override
    {
        if (std::optional<MappingRule> rule = MappingRegistry::instance().find(compositeKey)) {
            MappingLookupResult result;
            result.domPath = rule->domPath;
            result.scale = rule->scale;
            result.offset = rule->offset;
            result.unit = rule->unit;
            result.metadataId = rule->metadataId;
            result.pointId = rule->pointId.isEmpty() ? rule->domPath : rule->pointId;
            result.sourceTag = QStringLiteral("mapping");
            return result;
        }

        if (protocolNormForProfile(frame.protocol).isEmpty() || frame.protocol != ProtocolType::MODBUS_RTU)
            return std::nullopt;
        const auto registerAddress = static_cast<quint16>(compositeKey & 0xFFFFu);
        const std::optional<core::metadata::ProfileModbusRegisterHit> hit =
            core::metadata::ProfileRegistry::instance().findModbusRegisterMapping(
                frame.deviceId, QStringLiteral("modbus_rtu"), registerAddress);
        if (!hit)
            return std::nullopt;
        MappingLookupResult result;
        result.domPath = hit->domPath;
        result.scale = hit->scale;
        result.offset = hit->offset;
        result.unit = hit->unit;
        result.metadataId = hit->metadataId;
        result.pointId = hit->pointId.isEmpty() ? hit->domPath : hit->pointId;
        result.sourceTag = QStringLiteral("profile");
        return result;
    }
};

// The engine's discovery sink: hands unmapped registers to the discovery pool, which keeps them
// only while discovery is on. Stateless; the pool carries its own lock.
class DiscoverySinkAdapter final : public IDiscoverySink {
public:
    void reportUnmapped(const DiscoveryRecord& record) override
    {
        DiscoverySample sample;
        sample.compositeKey = record.compositeKey;
        sample.endpointHash = record.endpointHash;
        sample.protocol = record.protocol;
        sample.slaveId = record.slaveId;
        sample.registerAddress = record.registerAddress;
        sample.rawValue = record.rawValue;
        sample.lastSeenMs = record.lastSeenMs;
        DiscoveryPool::instance().reportUnmapped(sample);
    }
};

// Every session is reached from whichever worker holds a frame of its endpoint, and plug-in
// sessions promise nothing under overlapping calls (a mapper session keeps per-endpoint state that
// map changes). The engine hands an endpoint's frames to one worker at a time; these wrappers keep
// that promise for any caller of runStages234 without the plug-ins having to know.
class SerializedParserSession final : public IProtocolSession {
public:
    explicit SerializedParserSession(std::unique_ptr<IProtocolSession> inner)
        : m_inner(std::move(inner))
    {
    }

    bool parse(const RawBusMessage& frame, protocol::ProtocolEnvelope& envelope) override
    {
        std::lock_guard lock(m_mutex);
        return m_inner->parse(frame, envelope);
    }

    void reset() override
    {
        std::lock_guard lock(m_mutex);
        m_inner->reset();
    }

private:
    std::mutex m_mutex;
    std::unique_ptr<IProtocolSession> m_inner; // every call under m_mutex
};

class SerializedMapperSession final : public IProtocolMapperSession {
public:
    explicit SerializedMapperSession(std::unique_ptr<IProtocolMapperSession> inner)
        : m_inner(std::move(inner))
    {
    }

    std::vector<DOMMessage> map(const RawBusMessage& frame, const protocol::ProtocolEnvelope& envelope) override
    {
        std::lock_guard lock(m_mutex);
        return m_inner->map(frame, envelope);
    }

    void reset() override
    {
        std::lock_guard lock(m_mutex);
        m_inner->reset();
    }

private:
    std::mutex m_mutex;
    std::unique_ptr<IProtocolMapperSession> m_inner; // every call under m_mutex
};

// The device side changes on the main thread while this runs: the device and its tree node are
// copied out under the owners' locks once per frame, never read in place later.
void attachRuntimeContext(const RawBusMessage& frame, std::vector<DOMMessage>& messages)
{
    if (messages.empty())
        return;
    DeviceContext context;
    if (frame.deviceId >= 0) {
        const device_bus::DeviceBus& bus = device_bus::DeviceBus::instance();
        context.device = bus.findDeviceById(frame.deviceId);
        if (context.device) {
            if (const std::shared_ptr<DeviceTreeModel> tree = bus.deviceTreeModel())
                context.node = tree->nodeLabelsByEndpoint(context.device->endpoint);
        }
    }
    applyDeviceContext(frame, context, messages);
}

// The runtime transform rules whose scope matches the frame, as copies.
std::vector<TransformRule> transformRulesFor(const RawBusMessage& frame)
{
    if (!DynamicRuleRegistry::instance().hasTransformRules())
        return {};
    return DynamicRuleRegistry::instance().snapshotTransformRules(
        frame.endpointHash, frame.deviceId, core::models::routingKeyToStableKey(frame.routingKey));
}

// Applies the rules in snapshot order, each to the result of the one before; any matching rule
// leaves a double behind.
void applyTransformRules(const std::vector<TransformRule>& rules, DOMMessage& msg)
{
    static const QString kUnit = QStringLiteral("unit");
    for (const TransformRule& rule : rules) {
        const double oldValue = stages::filters::numericValue(msg.value);
        const double newValue = rule.scale * oldValue + rule.offset;
        // != is true when either side is NaN, which counts as a change.
        if (newValue != oldValue) {
            msg.appendTrace(QStringLiteral("transform:%1 %2->%3")
                                .arg(rule.id, valueText(oldValue), valueText(newValue)));
        }
        msg.value = newValue;
        if (!rule.unit.isEmpty())
            msg.attributes.insert(kUnit, rule.unit);
    }
}

// Stage 3's filter.
stages::filters::ProtocolParseFilter& rangeFilter()
{
    static stages::filters::ProtocolParseFilter s_filter;
    return s_filter;
}

// The filter that enriches; it loads its own copy of the dictionary, apart from stage 3's.
const stages::filters::ProtocolParseFilter& enrichmentFilter()
{
    static stages::filters::ProtocolParseFilter s_filter;
    return s_filter;
}

// The per-frame and per-data-point lines have a category of their own, on by default, so that a
// deployment (or a benchmark) can switch them off with a logging rule
// ("quarnel.pipeline.datapoints.info=false") and keep every other info line.
Q_LOGGING_CATEGORY(lcDataPoints, "quarnel.pipeline.datapoints")

// A log line is formatted whole before the logging rules drop it; asking first keeps the data
// path free of formatting when the data-point lines are switched off.
bool infoLoggingEnabled()
{
    return lcDataPoints().isInfoEnabled();
}

} // namespace

std::vector<DOMMessage> PipelineEngine::stage2Parser(const RawBusMessage& frame)
{
    if (!m_pluginManager)
        return {};

    // The endpoint's sessions as this thread found them last (see ThreadSessionCache).
    thread_local ThreadSessionCache<IProtocolSession> parserCache;
    thread_local ThreadSessionCache<IProtocolMapperSession> mapperCache;
    const std::uint64_t run = m_sessionRun.load(std::memory_order_acquire);
    std::shared_ptr<IProtocolSession> parser = parserCache.find(run, frame.endpointHash, frame.protocol);
    std::shared_ptr<IProtocolMapperSession> mapper = mapperCache.find(run, frame.endpointHash, frame.protocol);
    if (parser && mapper) {
        protocol::ProtocolEnvelope envelope;
        if (!parser->parse(frame, envelope))
            return {};
        std::vector<DOMMessage> messages = mapper->map(frame, envelope);
        attachRuntimeContext(frame, messages);
        return messages;
    }

    const std::shared_ptr<core::plugin_system::IProtocolPlugin> parserPlugin =
        m_pluginManager->selectProtocolPlugin(frame.protocol);
    if (!parserPlugin)
        return {};
    const SessionKey parserKey{frame.endpointHash, parserPlugin->pluginId()};
    {
        std::lock_guard lock(m_parserSessionMutex);
        auto it = m_parserSessions.find(parserKey);
        if (it == m_parserSessions.end() || !it.value()) {
            std::shared_ptr<IProtocolSession> created;
            if (std::unique_ptr<IProtocolSession> session = parserPlugin->createSession())
                created = std::make_shared<SerializedParserSession>(std::move(session));
            it = m_parserSessions.insert(parserKey, std::move(created));
        }
        parser = it.value();
    }
    if (!parser)
        return {};
    parserCache.remember(run, frame.endpointHash, frame.protocol, parser);

    protocol::ProtocolEnvelope envelope;
    if (!parser->parse(frame, envelope))
        return {};

    const std::shared_ptr<core::plugin_system::IProtocolMapperPlugin> mapperPlugin =
        m_pluginManager->selectProtocolMapperPlugin(frame.protocol);
    if (!mapperPlugin)
        return {};
    const SessionKey mapperKey{frame.endpointHash, mapperPlugin->pluginId()};
    {
        std::lock_guard lock(m_mapperSessionMutex);
        auto it = m_mapperSessions.find(mapperKey);
        if (it == m_mapperSessions.end() || !it.value()) {
            if (!m_mappingLookup)
                m_mappingLookup = std::make_unique<MappingLookupAdapter>();
            if (!m_discoverySink)
                m_discoverySink = std::make_unique<DiscoverySinkAdapter>();
            MapperSessionContext context;
            context.mappingLookup = m_mappingLookup.get();
            context.discoverySink = m_discoverySink.get();
            context.sniffingEnabled = [] { return DiscoveryPool::instance().isSniffingEnabled(); };
            std::shared_ptr<IProtocolMapperSession> created;
            if (std::unique_ptr<IProtocolMapperSession> session = mapperPlugin->createMapperSession(context))
                created = std::make_shared<SerializedMapperSession>(std::move(session));
            it = m_mapperSessions.insert(mapperKey, std::move(created));
        }
        mapper = it.value();
    }
    if (!mapper)
        return {};
    mapperCache.remember(run, frame.endpointHash, frame.protocol, mapper);

    std::vector<DOMMessage> messages = mapper->map(frame, envelope);
    attachRuntimeContext(frame, messages);
    return messages;
}

void PipelineEngine::loadStageDictionaries()
{
    rangeFilter().ensureLoaded();
    enrichmentFilter().ensureLoaded();
}

bool PipelineEngine::stage3Filter(DOMMessage& msg)
{
    return rangeFilter().process(msg);
}

bool PipelineEngine::stage4Validator(const DOMMessage& msg) const
{
    return !msg.messageId.isEmpty();
}

EnrichedMessage PipelineEngine::applyTransformAndEnrich(const RawBusMessage& frame, DOMMessage& msg) const
{
    applyTransformRules(transformRulesFor(frame), msg);
    return enrichmentFilter().enrich(msg);
}

bool PipelineEngine::runStages234(const RawBusMessage& frame)
{
    std::vector<DOMMessage> messages = stage2Parser(frame);
    const bool logInfo = infoLoggingEnabled();
    if (logInfo)
        qCInfo(lcDataPoints) << "PipelineEngine: stage2Parser messages size=" << messages.size();
    if (messages.empty())
        return false;

    std::optional<std::vector<TransformRule>> frameRules; // taken at the first valid message
    std::vector<EnrichedMessage> derived;
    for (DOMMessage& msg : messages) {
        if (!stage3Filter(msg))
            continue;
        if (!stage4Validator(msg))
            continue;
        // Same as applyTransformAndEnrich, with one rule snapshot for the whole frame: the scope
        // depends on the frame alone, so the messages would get equal snapshots, and one shared
        // lock per frame replaces one per message. A rule edited meanwhile applies from the next
        // frame.
        if (!frameRules)
            frameRules = transformRulesFor(frame);
        applyTransformRules(*frameRules, msg);
        // The enriched and derived messages go to the data-point lines and nowhere else: with
        // those switched off they would be built only to be dropped. The message still counts.
        if (!logInfo)
            continue;
        const EnrichedMessage enriched = enrichmentFilter().enrich(msg);
        {
            qCInfo(lcDataPoints) << "PipelineEngine: enriched message"
                    << "sourceMessageId=" << enriched.sourceMessageId
                    << "logicalName=" << enriched.logicalName
                    << "engineeringValue=" << valueText(enriched.engineeringValue)
                    << "unit=" << enriched.unit
                    << "quality=" << static_cast<int>(enriched.quality)
                    << "alarm=" << enriched.alarm
                    << "traceCount=" << enriched.traceLog.size();
        }
        derived.clear();
        derivation::DerivationEngine::instance().deriveFromEnriched(enriched, derived);
        for (const EnrichedMessage& d : derived) {
            qCInfo(lcDataPoints) << "PipelineEngine: derived message"
                    << "sourceMessageId=" << d.sourceMessageId
                    << "engineeringValue=" << valueText(d.engineeringValue)
                    << "traceCount=" << d.traceLog.size();
        }
    }
    return true;
}

} // namespace quarnel::message_bus::pipeline
