/*
 * Defines the plug-in objects and sessions that the test libraries return from their factories.
 * Each parser, framer and mapper stores an id and a protocol given at construction and creates a
 * new session on every call. The sessions do nothing: parse reports false, the framer emits no
 * messages and map returns none. Because each library compiles this header itself, these objects
 * must be destroyed while their library is still mapped.
 */
#pragma once

// Minimal plug-ins for the host tests. Each test library compiles these into itself, so their
// code, destructors included, lives in that library.

#include "core/plugin_system/PluginEntryPoints.h"

#include <QString>

#include <memory>
#include <utility>

namespace quarnel::tests::plugins {

using core::models::ProtocolType;
using namespace core::plugin_system;

class NullParserSession : public IProtocolSession {
public:
    // Reports that no message was parsed and leaves the envelope as given.
    bool parse(const core::models::RawBusMessage&, message_bus::pipeline::protocol::ProtocolEnvelope&) override
    {
        return false;
    }
    void reset() override {}
};

class NullFramerSession : public IProtocolFramerSession {
public:
    // Consumes nothing and adds nothing to the output list.
    void feedChunk(core::models::RawBusMessage&, std::vector<core::models::RawBusMessage>&) override {}
    void reset() override {}
    void shutdown() override {}
};

class NullMapperSession : public IProtocolMapperSession {
public:
    std::vector<core::models::DOMMessage> map(const core::models::RawBusMessage&,
                                              const message_bus::pipeline::protocol::ProtocolEnvelope&) override
    {
        return {};
    }
    void reset() override {}
};

class TestParser : public IProtocolPlugin {
public:
    TestParser(QString id, ProtocolType protocol) : m_id(std::move(id)), m_protocol(protocol) {}
    QString pluginId() const override { return m_id; }
    ProtocolType protocolType() const override { return m_protocol; }
    // Returns a new, independent session on every call.
    std::unique_ptr<IProtocolSession> createSession() override { return std::make_unique<NullParserSession>(); }

private:
    QString m_id;             // immutable
    ProtocolType m_protocol;  // immutable
};

class TestFramer : public IProtocolFramerPlugin {
public:
    TestFramer(QString id, ProtocolType protocol) : m_id(std::move(id)), m_protocol(protocol) {}
    QString pluginId() const override { return m_id; }
    ProtocolType protocolType() const override { return m_protocol; }
    void bindMemoryPool(std::shared_ptr<core::memory::MemoryPool>) override {}
    // The session id and configuration are ignored.
    std::unique_ptr<IProtocolFramerSession> createFramerSession(std::uint32_t, const QJsonObject&) override
    {
        return std::make_unique<NullFramerSession>();
    }

private:
    QString m_id;             // immutable
    ProtocolType m_protocol;  // immutable
};

// Implements only the form without context, so the interface's default serves the other.
class TestMapper : public IProtocolMapperPlugin {
public:
    TestMapper(QString id, ProtocolType protocol) : m_id(std::move(id)), m_protocol(protocol) {}
    QString pluginId() const override { return m_id; }
    ProtocolType protocolType() const override { return m_protocol; }
    using IProtocolMapperPlugin::createMapperSession;
    // The interface's default for the form with context is expected to end up here, as the host
    // test's MapperSessionContext call shows.
    std::unique_ptr<IProtocolMapperSession> createMapperSession() override
    {
        return std::make_unique<NullMapperSession>();
    }

private:
    QString m_id;             // immutable
    ProtocolType m_protocol;  // immutable
};

} // namespace quarnel::tests::plugins
