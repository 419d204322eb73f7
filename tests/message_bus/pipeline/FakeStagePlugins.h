/*
 * Provides test plug-ins that stand in for a real protocol parser and mapper, so that pipeline
 * stages can be driven directly. Each plug-in counts calls to its session factory in
 * sessionsCreated and returns nullptr while makeSessions is false. Each session holds a reference
 * to the plug-in that made it, so a plug-in must outlive its sessions. Parser sessions report the
 * outcome held in parseResult, while mapper sessions hand each frame to the test's mapFn along
 * with the context captured when the session was made. makeMessage builds a DOMMessage with GOOD
 * quality for use in a mapFn.
 */
#pragma once

// Small parser and mapper plug-ins for driving the pipeline stages without a real protocol.

#include "core/plugin_system/IProtocolPlugin.h"
#include "core/plugin_system/PluginManager.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace quarnel::test {

using core::models::DOMMessage;
using core::models::ProtocolType;
using core::models::RawBusMessage;
using core::plugin_system::MapperSessionContext;

class FakeParserPlugin : public core::plugin_system::IProtocolPlugin {
public:
    FakeParserPlugin(QString id, ProtocolType protocol)
        : m_id(std::move(id)), m_protocol(protocol)
    {
    }

    QString pluginId() const override { return m_id; }
    ProtocolType protocolType() const override { return m_protocol; }
    std::unique_ptr<core::plugin_system::IProtocolSession> createSession() override
    {
        // The counter goes up before makeSessions is checked, so refused requests are counted too.
        sessionsCreated.fetch_add(1);
        if (!makeSessions.load())
            return nullptr;
        // The session keeps a reference to *this, so destroying the plug-in first leaves the
        // session with a dangling owner.
        return std::make_unique<Session>(*this);
    }

    std::atomic<bool> makeSessions{true};
    std::atomic<bool> parseResult{true};
    std::atomic<int> sessionsCreated{0};

private:
    class Session : public core::plugin_system::IProtocolSession {
    public:
        explicit Session(FakeParserPlugin& owner) : m_owner(owner) {}
        bool parse(const RawBusMessage&, message_bus::pipeline::protocol::ProtocolEnvelope& envelope) override
        {
            ++m_parsed; // unsynchronised on purpose: overlapping calls show up under TSan
            // The family is set on every call, whatever parseResult is.
            envelope.family = message_bus::pipeline::protocol::ProtocolFamily::ModbusRtu;
            // The flag is read on each call, so a test can switch the outcome between frames of a
            // session that is already live.
            return m_owner.parseResult.load();
        }
        void reset() override {}

    private:
        FakeParserPlugin& m_owner;
        long m_parsed = 0;
    };

    QString m_id;
    ProtocolType m_protocol;
};

// The mapper's output comes from `mapFn`, which sees the session's context and the frame.
class FakeMapperPlugin : public core::plugin_system::IProtocolMapperPlugin {
public:
    using MapFn = std::function<std::vector<DOMMessage>(const MapperSessionContext&, const RawBusMessage&)>;

    FakeMapperPlugin(QString id, ProtocolType protocol, MapFn mapFn)
        : m_id(std::move(id)), m_protocol(protocol), m_mapFn(std::move(mapFn))
    {
    }

    QString pluginId() const override { return m_id; }
    ProtocolType protocolType() const override { return m_protocol; }
    std::unique_ptr<core::plugin_system::IProtocolMapperSession> createMapperSession() override
    {
        // The no-argument form forwards an empty context, so it also bumps sessionsCreated and
        // overwrites lastContext.
        return createMapperSession(MapperSessionContext{});
    }
    std::unique_ptr<core::plugin_system::IProtocolMapperSession>
    createMapperSession(const MapperSessionContext& context) override
    {
        sessionsCreated.fetch_add(1);
        if (!makeSessions.load())
            return nullptr;
        // The lock is needed because lastContext() may be read from the test thread while a stage
        // thread creates sessions.
        std::lock_guard lock(m_contextMutex);
        m_lastContext = context;
        return std::make_unique<Session>(*this, context);
    }

    // Returns a copy taken under the lock, because the stored context may be overwritten at any
    // moment.
    MapperSessionContext lastContext() const
    {
        std::lock_guard lock(m_contextMutex);
        return m_lastContext;
    }

    std::atomic<bool> makeSessions{true};
    std::atomic<int> sessionsCreated{0};
    // Set when two threads were inside one session's map at once.
    std::atomic<bool> overlapped{false};

private:
    class Session : public core::plugin_system::IProtocolMapperSession {
    public:
        Session(FakeMapperPlugin& owner, MapperSessionContext context)
            : m_owner(owner), m_context(std::move(context))
        {
        }
        std::vector<DOMMessage> map(const RawBusMessage& frame,
                                    const message_bus::pipeline::protocol::ProtocolEnvelope&) override
        {
            // fetch_add returns the previous count: a first caller sees 0, but a second caller
            // entering while the first is still inside sees 1 and sets overlapped. Nothing ever
            // clears overlapped.
            if (m_inside.fetch_add(1) != 0)
                m_owner.overlapped.store(true);
            ++m_mapped; // per-endpoint state a real mapper keeps; unsynchronised on purpose
            // The session passes its own copy of the context, not m_lastContext, so a later
            // session's context never leaks into this one.
            std::vector<DOMMessage> out = m_owner.m_mapFn(m_context, frame);
            m_inside.fetch_sub(1);
            return out;
        }
        void reset() override {}

    private:
        FakeMapperPlugin& m_owner;
        MapperSessionContext m_context;
        std::atomic<int> m_inside{0};
        long m_mapped = 0;
    };

    QString m_id;
    ProtocolType m_protocol;
    MapFn m_mapFn;
    mutable std::mutex m_contextMutex;
    MapperSessionContext m_lastContext; // guarded by m_contextMutex
};

inline DOMMessage makeMessage(const QString& messageId, const QString& pointId, const QString& metadataId,
                              core::models::DOMValue value)
{
    DOMMessage m;
    m.messageId = messageId;
    m.pointId = pointId;
    m.metadataId = metadataId;
    m.value = value;
    m.quality = core::models::DataQuality::GOOD;
    return m;
}

} // namespace quarnel::test
