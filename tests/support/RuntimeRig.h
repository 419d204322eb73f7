#pragma once

// Pieces for tests of the assembled runtime: the root configuration object with serial nodes on
// pseudo-terminals and the real Modbus RTU plug-in named by a relative path, a request/response
// pair of real Modbus RTU traffic, and small waits on the runtime's own counters.
//
// Needs QUARNEL_MODBUS_RTU_PLUGIN_PATH (the built plug-in library), as tests/device_bus/targets.cmake
// defines it.

#include "core/memory/MemoryPool.h"
#include "core/models/RawBusMessage.h"
#include "message_bus/pipeline/PipelineEngine.h"
#include "support/PtyPair.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace quarnel::test {

// The built plug-in, relative to the working directory as an operator would write it.
inline QString relativeModbusRtuPluginPath()
{
#ifdef QUARNEL_MODBUS_RTU_PLUGIN_PATH
    const QString relative = QDir::current().relativeFilePath(QStringLiteral(QUARNEL_MODBUS_RTU_PLUGIN_PATH));
    // dlopen takes a path without a slash as a library name to search for.
    return relative.contains(QLatin1Char('/')) ? relative : QStringLiteral("./") + relative;
#else
    return QString();
#endif
}

inline QJsonObject serialNode(const QString& id, const QString& endpoint, bool enabled = true,
                              const QJsonObject& params = {}, const QString& type = QStringLiteral("serial"))
{
    QJsonObject withProtocol = params;
    if (!withProtocol.contains(QStringLiteral("protocol")))
        withProtocol.insert(QStringLiteral("protocol"), QStringLiteral("modbus_rtu"));
    return QJsonObject{{"id", id},       {"name", id},         {"type", type},
                       {"endpoint", endpoint}, {"enabled", enabled}, {"params", withProtocol}};
}

// A root object as the core service hands it over: the plug-in under "protocols" and the nodes
// under "device_tree".
inline QJsonObject runtimeRoot(const QJsonArray& nodes, bool withPlugin = true)
{
    QJsonObject root{{"device_tree", nodes}};
    if (withPlugin) {
        root.insert(QStringLiteral("plugins"),
                    QJsonObject{{"protocols", QJsonArray{QJsonObject{{"path", relativeModbusRtuPluginPath()}}}}});
    }
    return root;
}

// One read of ten holding registers of unit 1 and its answer, as a bus carries them.
inline const std::vector<std::uint8_t>& modbusExchange()
{
    static const std::vector<std::uint8_t> bytes = [] {
        const QByteArray hex("01030064000A8412"
                             "0103142F1E9C01AF2F250113727A25547B29AD99441F3D3757");
        const QByteArray raw = QByteArray::fromHex(hex);
        return std::vector<std::uint8_t>(raw.begin(), raw.end());
    }();
    return bytes;
}

// device_profiles.json in `dir` with a profile for any device that names the ten registers of
// modbusExchange, so that each exchange yields ten data points. Written before the runtime starts
// (seeding leaves an existing file alone).
inline bool writeExchangeProfile(const QString& dir)
{
    QJsonArray mappings;
    for (int addr = 100; addr <= 109; ++addr) {
        mappings.append(QJsonObject{{"pointId", QStringLiteral("temperature/%1").arg(addr)},
                                    {"metadataId", "temperature"},
                                    {"registerAddress", addr},
                                    {"byteLength", 2}});
    }
    const QJsonObject profiles{
        {"catalogVersion", "test"},
        {"profiles", QJsonArray{QJsonObject{{"deviceId", "*"}, {"protocol", "modbus_rtu"}, {"mappings", mappings}}}}};
    return writeFile(dir + QStringLiteral("/device_profiles.json"), QJsonDocument(profiles).toJson());
}

// modbusExchange as one read of the line `endpoint`, in a block of `pool`, as the line's device
// hands it to the engine; an empty payload when the pool has no block left.
inline core::models::RawBusMessage exchangeRead(core::memory::MemoryPool& pool, const QString& endpoint)
{
    const auto& bytes = modbusExchange();
    core::models::RawBusMessage read;
    read.endpointHash = core::models::makeEndpointHash(endpoint);
    read.routingKey = core::models::makeRoutingKey(read.endpointHash, -1);
    read.protocol = core::models::ProtocolType::MODBUS_RTU;
    read.direction = core::models::BusDirection::Upstream;
    read.payload.block = pool.allocate(bytes.size());
    if (!read.payload.block)
        return read;
    std::memcpy(read.payload.block->data, bytes.data(), bytes.size());
    read.payload.block->size = bytes.size();
    read.payload.length = bytes.size();
    return read;
}

inline qint64 engineCounter(const message_bus::pipeline::PipelineEngine* engine, const char* name)
{
    return engine ? engine->countersJson().value(QLatin1String(name)).toInteger() : -1;
}

// Threads of this process now. Call it once before the count that serves as the baseline: the first
// thread a process starts makes ThreadSanitizer start a background thread of its own.
inline int processThreadCount()
{
    static const bool warmedUp = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmedUp;
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

} // namespace quarnel::test
