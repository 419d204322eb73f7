#pragma once

// The Modbus RTU data path as the device bus manager assembles it: the built plug-in library loaded
// through the plug-in host, a pipeline engine configured from a "pipeline" object, the ingress
// adapter in front of it and an egress thread handing frames to the egress router, whose bound
// serial devices record what they are given. The configuration directory holds runtime mappings,
// device profiles and a metadata dictionary; the expected data points are worked out from the
// fixture's own text and that configuration, never from the decoder under test.

#include "plugins/protocols/modbus_rtu/ModbusRtuTestSupport.h"

#include "core/logging/LogHandler.h"
#include "core/metadata/ProfileRegistry.h"
#include "core/plugin_system/PluginHost.h"
#include "core/plugin_system/PluginManager.h"
#include "devices/physical/SerialDevice.h"
#include "hardware/interfaces/IStreamDriver.h"
#include "message_bus/egress/EgressRouter.h"
#include "message_bus/ingress/DriverIngressAdapter.h"
#include "message_bus/pipeline/PipelineEngine.h"
#include "message_bus/pipeline/discovery/DiscoveryPool.h"
#include "message_bus/pipeline/mapping/MappingRegistry.h"
#include "message_bus/pipeline/rules/DynamicRuleRegistry.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSharedPointer>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace quarnel::tests::integration {

using core::models::ProtocolType;
using core::models::RawBusMessage;
using modbus_rtu::Bytes;
using modbus_rtu::FixtureFrame;

// ---------------------------------------------------------------------------------------------
// The configuration: four serial lines, the last one with a device id, so that device profiles and
// device-scoped rules have something to choose by.

struct Line {
    QString endpoint;
    qint32 deviceId = -1;
    quint32 hash() const { return core::models::makeEndpointHash(endpoint); }
};

inline const std::vector<Line>& lines()
{
    static const std::vector<Line> all{{QStringLiteral("/dev/ttyQL0"), -1},
                                       {QStringLiteral("/dev/ttyQL1"), -1},
                                       {QStringLiteral("/dev/ttyQL2"), -1},
                                       {QStringLiteral("/dev/ttyQL3"), 5}};
    return all;
}

struct Definition {
    QString name;
    QString unit;
    double minValue = 0.0;
    double maxValue = 0.0;
};

// The metadata dictionary as written to metadata_dictionary.json.
inline const QHash<QString, Definition>& definitions()
{
    static const QHash<QString, Definition> defs{
        {QStringLiteral("temperature"), {QStringLiteral("Temperature"), QStringLiteral("degC"), 0.0, 1000.0}},
        {QStringLiteral("pressure"), {QStringLiteral("Pressure"), QStringLiteral("bar"), 0.0, 300.0}},
        // No range: only its name and unit apply.
        {QStringLiteral("flow"), {QStringLiteral("Flow"), QStringLiteral("m3/h"), 0.0, 0.0}},
    };
    return defs;
}

// What one register maps to, by the rules of the configuration below.
struct ExpectedPoint {
    QString domPath;
    QString pointId;
    QString metadataId;
    double scale = 1.0;
    double offset = 0.0;
    QString source; // "mapping" or "profile"
    QString unit;   // the mapping's own unit
};

// The truth table of the configuration files, written out by hand:
// - runtime mappings bind registers 100-109 of unit 1 on every line, and register 205 of unit 2 on
//   line 0 (where it wins over the profile);
// - the profile for any device binds registers 200-209 by address and 300-304 by byte offset;
// - the profile of device 5 binds registers 200-209 differently;
// - everything else is unmapped.
inline std::optional<ExpectedPoint> expectedMapping(std::size_t line, quint8 unit, quint16 addr)
{
    if (unit == 1 && addr >= 100 && addr <= 109) {
        const QString path = QStringLiteral("line%1/temperature/%2").arg(line).arg(addr);
        return ExpectedPoint{path, path, QStringLiteral("temperature"), 0.1, -5.0, QStringLiteral("mapping"),
                         QStringLiteral("Cel")};
    }
    if (line == 0 && unit == 2 && addr == 205) {
        return ExpectedPoint{QStringLiteral("line0/pressure/override"), QStringLiteral("line0.p205"),
                         QStringLiteral("pressure"), 1.0, 0.0, QStringLiteral("mapping"), QString()};
    }
    if (addr >= 200 && addr <= 209) {
        if (lines()[line].deviceId == 5) {
            const QString id = QStringLiteral("dev5/pressure/%1").arg(addr);
            return ExpectedPoint{id, id, QStringLiteral("pressure"), 0.1, 0.0, QStringLiteral("profile"), QString()};
        }
        const QString id = QStringLiteral("pressure/%1").arg(addr);
        return ExpectedPoint{id, id, QStringLiteral("pressure"), 0.01, 1.0, QStringLiteral("profile"), QString()};
    }
    if (addr >= 300 && addr <= 304) {
        const QString id = QStringLiteral("flow/%1").arg(addr);
        return ExpectedPoint{id, id, QStringLiteral("flow"), 1.0, 0.0, QStringLiteral("profile"), QString()};
    }
    return std::nullopt;
}

// The transform rules, as the expectation applies them: line 1 is calibrated, device 5 offset, and
// one rule scoped to a line that is not there must never apply.
struct TransformSpec {
    QString id;
    double scale = 1.0;
    double offset = 0.0;
    QString unit;
};

inline std::vector<TransformSpec> expectedTransforms(std::size_t line)
{
    if (line == 1)
        return {{QStringLiteral("line1-calibration"), 2.0, 1.0, QStringLiteral("degF")}};
    if (lines()[line].deviceId == 5)
        return {{QStringLiteral("device5-offset"), 1.0, 1000.0, QString()}};
    return {};
}

inline bool writeJson(const QString& path, const QJsonObject& root)
{
    return quarnel::test::writeFile(path, QJsonDocument(root).toJson());
}

// The files and process-wide registries, set up once per process before the first engine starts: the
// pipeline's range filter reads the dictionary from QUARNEL_CONFIG_DIR once, at that start.
struct DataPathConfig {
    QTemporaryDir dir;
    bool ok = false;
    QString error;
};

inline const DataPathConfig& dataPathConfig()
{
    // A static object, so that the directory goes when the process ends.
    static DataPathConfig config;
    static const bool done = [](DataPathConfig* c) {
        if (!c->dir.isValid()) {
            c->error = QStringLiteral("no temporary directory");
            return false;
        }
        const QString dir = c->dir.path();

        QJsonArray metadatas;
        for (auto it = definitions().cbegin(); it != definitions().cend(); ++it) {
            metadatas.append(QJsonObject{{"metadataId", it.key()},
                                         {"name", it->name},
                                         {"unit", it->unit},
                                         {"domain", "PROCESS_PARAM"},
                                         {"minValue", it->minValue},
                                         {"maxValue", it->maxValue}});
        }
        bool written = writeJson(dir + "/metadata_dictionary.json",
                                 QJsonObject{{"catalogVersion", "2026.12"}, {"metadatas", metadatas}});

        QJsonArray anyDevice;
        QJsonArray device5;
        for (int addr = 200; addr <= 209; ++addr) {
            anyDevice.append(QJsonObject{{"pointId", QStringLiteral("pressure/%1").arg(addr)},
                                         {"metadataId", "pressure"},
                                         {"registerAddress", addr},
                                         {"byteLength", 2},
                                         {"scaleFactor", 0.01},
                                         {"offsetFactor", 1.0}});
            device5.append(QJsonObject{{"pointId", QStringLiteral("dev5/pressure/%1").arg(addr)},
                                       {"metadataId", "pressure"},
                                       {"registerAddress", addr},
                                       {"byteLength", 2},
                                       {"scaleFactor", 0.1}});
        }
        // Named by byte position in a register image instead of by address.
        for (int addr = 300; addr <= 304; ++addr) {
            anyDevice.append(QJsonObject{{"pointId", QStringLiteral("flow/%1").arg(addr)},
                                         {"metadataId", "flow"},
                                         {"byteOffset", addr * 2},
                                         {"byteLength", 2}});
        }
        written = written
            && writeJson(dir + "/device_profiles.json",
                         QJsonObject{{"catalogVersion", "p1"},
                                     {"profiles",
                                      QJsonArray{QJsonObject{{"deviceId", "*"},
                                                             {"protocol", "modbus_rtu"},
                                                             {"mappings", anyDevice}},
                                                 QJsonObject{{"deviceId", "5"},
                                                             {"protocol", " Modbus_RTU "},
                                                             {"mappings", device5}}}}});

        QJsonArray items;
        for (std::size_t line = 0; line < lines().size(); ++line) {
            for (quint16 addr = 100; addr <= 109; ++addr) {
                const ExpectedPoint expected = *expectedMapping(line, 1, addr);
                items.append(QJsonObject{
                    {"compositeKey", QString::number(core::models::makeCompositeKey(
                                         lines()[line].hash(), ProtocolType::MODBUS_RTU, 1, addr))},
                    {"domPath", expected.domPath},
                    {"scale", expected.scale},
                    {"offset", expected.offset},
                    {"unit", expected.unit},
                    {"metadataId", expected.metadataId}});
            }
        }
        items.append(QJsonObject{
            {"compositeKey", QString::number(core::models::makeCompositeKey(lines()[0].hash(),
                                                                            ProtocolType::MODBUS_RTU, 2, 205))},
            {"domPath", "line0/pressure/override"},
            {"pointId", "line0.p205"},
            {"scale", 1.0},
            {"offset", 0.0},
            {"unit", ""},
            {"metadataId", "pressure"}});
        written = written
            && writeJson(dir + "/runtime_mappings.json", QJsonObject{{"catalogVersion", 3}, {"items", items}});
        if (!written) {
            c->error = QStringLiteral("configuration files not written");
            return false;
        }

        qputenv("QUARNEL_CONFIG_DIR", QFile::encodeName(dir));
        if (!core::metadata::ProfileRegistry::instance().loadFromFile(dir + "/device_profiles.json")) {
            c->error = core::metadata::ProfileRegistry::instance().lastError();
            return false;
        }
        if (!message_bus::pipeline::MappingRegistry::instance().loadPersistedFile(dir + "/runtime_mappings.json")) {
            c->error = QStringLiteral("runtime mappings not loaded");
            return false;
        }

        using message_bus::pipeline::DynamicRuleRegistry;
        using message_bus::pipeline::TransformRule;
        TransformRule calibration;
        calibration.id = QStringLiteral("line1-calibration");
        calibration.scope.endpointHash = lines()[1].hash();
        calibration.scale = 2.0;
        calibration.offset = 1.0;
        calibration.unit = QStringLiteral("degF");
        TransformRule device;
        device.id = QStringLiteral("device5-offset");
        device.scope.deviceId = 5;
        device.offset = 1000.0;
        TransformRule elsewhere;
        elsewhere.id = QStringLiteral("no-such-line");
        elsewhere.scope.endpointHash = core::models::makeEndpointHash(QStringLiteral("/dev/ttyNOWHERE"));
        elsewhere.scale = 0.0;
        DynamicRuleRegistry::instance().addTransformRule(calibration);
        DynamicRuleRegistry::instance().addTransformRule(device);
        DynamicRuleRegistry::instance().addTransformRule(elsewhere);
        c->ok = true;
        return true;
    }(&config);
    Q_UNUSED(done);
    return config;
}

// ---------------------------------------------------------------------------------------------
// Expectations worked out from the fixture text.

inline QString valueText(double v)
{
    return QString::number(v, 'g', 12);
}

// One data point as the enriched log line shows it.
struct PointLine {
    QString sourceMessageId;
    QString logicalName;
    QString value;
    QString unit;
    int quality = 0;
    int traceCount = 0;

    QString key() const
    {
        return QStringLiteral("%1|%2|%3|%4|q%5|t%6")
            .arg(sourceMessageId, logicalName, value, unit)
            .arg(quality)
            .arg(traceCount);
    }
};

struct Expected {
    std::vector<QString> points;                    // PointLine::key of every data point
    std::vector<std::vector<QString>> egressByLine; // hex of the frames each line's device gets, in order
    std::set<QString> discoveredKeys;               // composite keys the discovery pool must hold
    std::size_t framesTotal = 0;                    // frames the framers must cut
};

// What one line carries: its bytes, and the frames that are to be cut from them, in order.
struct LineStream {
    Bytes bytes;
    std::vector<FixtureFrame> frames;

    void append(const FixtureFrame& f)
    {
        bytes.insert(bytes.end(), f.bytes.begin(), f.bytes.end());
        frames.push_back(f);
    }
    // Bytes no frame is to be cut from: line noise, a frame damaged on the wire.
    void appendNoise(const Bytes& noise) { bytes.insert(bytes.end(), noise.begin(), noise.end()); }
};

// Every line carries the fixture conversation `repeats` times.
inline std::vector<LineStream> cleanStreams(const std::vector<FixtureFrame>& fixture, int repeats)
{
    std::vector<LineStream> streams(lines().size());
    for (LineStream& stream : streams) {
        for (int r = 0; r < repeats; ++r) {
            for (const FixtureFrame& f : fixture)
                stream.append(f);
        }
    }
    return streams;
}

inline QHash<QString, QString> fixtureFields(const FixtureFrame& f, QString* record)
{
    const QStringList words = f.expected.split(QLatin1Char(' '));
    *record = words.front();
    QHash<QString, QString> field;
    for (const QString& w : words.mid(1))
        field.insert(w.section(QLatin1Char('='), 0, 0), w.section(QLatin1Char('='), 1));
    return field;
}

inline Expected expectedFor(const std::vector<LineStream>& streams, bool discovery)
{
    Expected e;
    e.egressByLine.resize(lines().size());
    for (std::size_t line = 0; line < lines().size(); ++line) {
        QHash<int, int> start; // unit id -> start address of its latest holding-register request
        e.framesTotal += streams[line].frames.size();
        for (const FixtureFrame& f : streams[line].frames) {
            QString record;
            const QHash<QString, QString> field = fixtureFields(f, &record);
            const int unit = field.value(QStringLiteral("unitId")).toInt();
            if (record == QLatin1String("ReadHoldingRegistersRequest"))
                start.insert(unit, field.value(QStringLiteral("startAddress")).toInt());
            if (record != QLatin1String("ReadHoldingRegistersResponse"))
                continue;
            bool yielded = false;
            const QStringList values = field.value(QStringLiteral("registers")).split(QLatin1Char(','));
            for (int i = 0; i < values.size(); ++i) {
                const auto addr = static_cast<quint16>(start.value(unit, 0) + i);
                const double raw = values[i].toDouble();
                const quint64 key = core::models::makeCompositeKey(lines()[line].hash(), ProtocolType::MODBUS_RTU,
                                                                   static_cast<quint8>(unit), addr);
                const std::optional<ExpectedPoint> expected = expectedMapping(line, static_cast<quint8>(unit), addr);
                PointLine p;
                double value = raw;
                QString unitAttr;
                if (expected) {
                    value = raw * expected->scale + expected->offset;
                    unitAttr = expected->unit;
                    p.sourceMessageId = expected->domPath;
                    const Definition def = definitions().value(expected->metadataId);
                    p.logicalName = def.name;
                    // The range check sees the value before any transform rule.
                    if (def.maxValue > def.minValue && (value < def.minValue || value > def.maxValue)) {
                        p.quality = 2;
                        ++p.traceCount;
                    }
                } else {
                    if (!discovery)
                        continue;
                    e.discoveredKeys.insert(QString::number(key));
                    p.sourceMessageId = QStringLiteral("modbus.unmapped:%1").arg(key);
                    p.logicalName = p.sourceMessageId;
                }
                for (const TransformSpec& t : expectedTransforms(line)) {
                    const double next = t.scale * value + t.offset;
                    if (next != value)
                        ++p.traceCount;
                    value = next;
                    if (!t.unit.isEmpty())
                        unitAttr = t.unit;
                }
                p.value = valueText(value);
                // A definition's unit wins over the message's "unit" attribute.
                p.unit = expected ? definitions().value(expected->metadataId).unit : unitAttr;
                e.points.push_back(p.key());
                yielded = true;
            }
            if (yielded)
                e.egressByLine[line].push_back(modbus_rtu::toHex(f.bytes));
        }
    }
    return e;
}

// ---------------------------------------------------------------------------------------------
// Log capture: the data points exist only as the stages' log lines.

class LogCapture {
public:
    LogCapture()
    {
        core::logging::setLogSinkForTesting([this](QtMsgType type, const QString& line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg)
                m_warnings.push_back(line);
            else if (line.contains(QLatin1String("PipelineEngine: enriched message")))
                m_enriched.push_back(line);
        });
    }
    ~LogCapture() { core::logging::setLogSinkForTesting({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<QString> warnings() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_warnings;
    }

    // The enriched lines as PointLine keys; a line that does not parse is kept whole, so that it
    // shows up as unexpected.
    std::vector<QString> points() const
    {
        static const QRegularExpression re(QStringLiteral(
            R"re(PipelineEngine: enriched message sourceMessageId= "([^"]*)" logicalName= "([^"]*)" )re"
            R"re(engineeringValue= "([^"]*)" unit= "([^"]*)" quality= (\d+) alarm= false traceCount= (\d+)$)re"));
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<QString> out;
        out.reserve(m_enriched.size());
        for (const QString& line : m_enriched) {
            const QRegularExpressionMatch m = re.match(line);
            if (!m.hasMatch()) {
                out.push_back(line);
                continue;
            }
            PointLine p{m.captured(1), m.captured(2), m.captured(3), m.captured(4), m.captured(5).toInt(),
                        m.captured(6).toInt()};
            out.push_back(p.key());
        }
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<QString> m_warnings; // guarded by m_mutex
    std::vector<QString> m_enriched; // guarded by m_mutex
};

// Both lists compared as multisets; the message names what is missing and what is extra.
inline ::testing::AssertionResult sameMultiset(std::vector<QString> expected, std::vector<QString> actual)
{
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    if (expected == actual)
        return ::testing::AssertionSuccess();
    std::vector<QString> missing;
    std::vector<QString> extra;
    std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(), std::back_inserter(missing));
    std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(), std::back_inserter(extra));
    auto result = ::testing::AssertionFailure();
    result << expected.size() << " expected, " << actual.size() << " seen";
    for (std::size_t i = 0; i < std::min<std::size_t>(missing.size(), 5); ++i)
        result << "\n  missing: " << missing[i].toStdString();
    for (std::size_t i = 0; i < std::min<std::size_t>(extra.size(), 5); ++i)
        result << "\n  extra:   " << extra[i].toStdString();
    return result;
}

// ---------------------------------------------------------------------------------------------
// The rig.

// A serial port that keeps what the egress router writes to it. Written from the egress thread,
// read by the test after that thread has been joined.
class RecordingDriver : public hardware::interfaces::IStreamDriver {
public:
    explicit RecordingDriver(std::shared_ptr<std::vector<QString>> written)
        : m_written(std::move(written))
    {
    }
    bool Open(const std::string&) override { return true; }
    void Close() override {}
    bool Write(const std::vector<std::uint8_t>& data) override { return Write(data.data(), data.size()); }
    bool Write(const std::uint8_t* data, std::size_t length) override
    {
        if (data != nullptr && length != 0)
            m_written->push_back(modbus_rtu::toHex(data, length));
        return true;
    }
    void SetReadCallback(ReadCallback) override {}
    void SetErrorCallback(ErrorCallback) override {}
    bool IsOpen() const override { return true; }

private:
    std::shared_ptr<std::vector<QString>> m_written;
};

struct RunResult {
    std::vector<std::vector<QString>> egressByLine; // what each line's device was written, in order
    std::size_t egressFrames = 0;
    std::size_t unsentFrames = 0; // frames the router found no device for
    std::uint64_t chunks = 0;
    QJsonObject counters;
    QJsonObject statusWhileRunning;
    bool finished = false;
};

// Declared in destruction order: the engine (and with it every plug-in session) goes before the
// host closes the library.
class DataPathRig {
public:
    DataPathRig()
    {
        QString err;
        m_loaded = m_host.loadPlugin(QStringLiteral(QUARNEL_MODBUS_RTU_PLUGIN_PATH), &err);
        m_loadError = err;
    }
    ~DataPathRig() { stopEgress(); }
    DataPathRig(const DataPathRig&) = delete;
    DataPathRig& operator=(const DataPathRig&) = delete;

    bool loaded() const { return m_loaded; }
    QString loadError() const { return m_loadError; }
    message_bus::pipeline::PipelineEngine& engine() { return *m_engine; }
    const std::shared_ptr<core::memory::MemoryPool>& pool() const { return m_pool; }
    const std::shared_ptr<core::plugin_system::PluginManager>& manager() const { return m_manager; }

    // Builds and starts the engine the way the device bus manager does.
    void start(const QJsonObject& pipeline)
    {
        m_engine = std::make_unique<message_bus::pipeline::PipelineEngine>(4096);
        m_engine->setMemoryPool(m_pool);
        m_engine->loadRuntimeConfigFromJson(pipeline);
        m_engine->setPluginManager(m_manager);
        m_engine->start();
        m_ingress = std::make_unique<message_bus::ingress::DriverIngressAdapter>(m_pool, m_engine.get());
        m_router = std::make_unique<message_bus::egress::EgressRouter>();
        m_written.clear();
        for (const Line& line : lines()) {
            auto written = std::make_shared<std::vector<QString>>();
            m_written.push_back(written);
            devices::DeviceInfo info;
            info.endpoint = line.endpoint;
            auto device = QSharedPointer<devices::physical::SerialDevice>::create(
                std::make_unique<RecordingDriver>(written),
                devices::physical::SerialDevice::Config{line.endpoint, 115200, 8, QStringLiteral("none"), 1,
                                                        QStringLiteral("none")},
                info);
            m_router->bindSerialDevice(line.endpoint, device);
        }
        m_egressStop.store(false);
        m_egressFrames.store(0);
        m_unsent.store(0);
        m_egressThread = std::thread([this] { egressLoop(); });
    }

    // One serial read: the bytes in a fresh pool block, labelled as a serial device labels them.
    bool push(std::size_t line, const std::uint8_t* data, std::size_t n)
    {
        const Line& l = lines()[line];
        RawBusMessage chunk;
        chunk.deviceId = l.deviceId;
        chunk.endpointHash = l.hash();
        chunk.routingKey = core::models::makeRoutingKey(chunk.endpointHash, chunk.deviceId);
        chunk.protocol = ProtocolType::MODBUS_RTU;
        chunk.timestampMs = QDateTime::currentMSecsSinceEpoch();
        chunk.traceId = QStringLiteral("serial:%1:%2").arg(l.endpoint).arg(chunk.timestampMs);
        chunk.direction = core::models::BusDirection::Upstream;
        chunk.payload.block = m_pool->allocate(n);
        if (!chunk.payload.block)
            return false;
        std::memcpy(chunk.payload.block->data, data, n);
        chunk.payload.block->size = n;
        chunk.payload.length = n;
        return m_ingress->push(std::move(chunk));
    }

    // Each line's bytes are cut into chunks of random sizes and interleaved with the other lines at
    // random, all pushed from this one thread (as from the daemon's main thread).
    RunResult run(const QJsonObject& pipeline, const std::vector<LineStream>& streams, std::uint32_t seed)
    {
        RunResult result;
        start(pipeline);

        std::mt19937 rng(seed);
        std::vector<std::size_t> pos(lines().size(), 0);
        std::uint64_t totalFrames = 0;
        for (const LineStream& stream : streams)
            totalFrames += stream.frames.size();
        std::uniform_int_distribution<std::size_t> chunkSize(1, 48);
        std::uniform_int_distribution<std::size_t> pick(0, lines().size() - 1);
        std::size_t left = lines().size();
        while (left > 0) {
            const std::size_t line = pick(rng);
            if (pos[line] == streams[line].bytes.size())
                continue;
            // Now and then a long read carrying several frames at once.
            const std::size_t want = rng() % 16 == 0 ? 200 : chunkSize(rng);
            const std::size_t n = std::min(want, streams[line].bytes.size() - pos[line]);
            if (!push(line, streams[line].bytes.data() + pos[line], n))
                return result;
            ++result.chunks;
            pos[line] += n;
            if (pos[line] == streams[line].bytes.size())
                --left;
        }

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        const auto& c = m_engine->counters();
        while (c.out.load() + c.error.load() + c.drop.load() + c.mergeDrop.load() < totalFrames
               && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        while (m_egressFrames.load() < c.out.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        result.finished = c.out.load() + c.error.load() + c.drop.load() + c.mergeDrop.load() >= totalFrames;

        result.statusWhileRunning = m_engine->status();
        m_engine->stop();
        m_engine->drain();
        stopEgress();
        result.counters = m_engine->countersJson();
        result.egressFrames = m_egressFrames.load();
        result.unsentFrames = m_unsent.load();
        for (const auto& w : m_written)
            result.egressByLine.push_back(*w);
        return result;
    }

private:
    void egressLoop()
    {
        for (;;) {
            RawBusMessage frame;
            if (m_engine->tryPopEgress(frame)) {
                if (!m_router->send(frame))
                    m_unsent.fetch_add(1);
                m_egressFrames.fetch_add(1);
                continue;
            }
            if (m_egressStop.load())
                return;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    void stopEgress()
    {
        m_egressStop.store(true);
        if (m_egressThread.joinable())
            m_egressThread.join();
    }

    std::shared_ptr<core::memory::MemoryPool> m_pool = std::make_shared<core::memory::MemoryPool>(256, 8192);
    std::shared_ptr<core::plugin_system::PluginManager> m_manager =
        std::make_shared<core::plugin_system::PluginManager>();
    core::plugin_system::PluginHost m_host{m_manager};
    bool m_loaded = false;
    QString m_loadError;
    // Main thread; the devices' records are written by the egress thread until it is joined.
    std::vector<std::shared_ptr<std::vector<QString>>> m_written;
    std::unique_ptr<message_bus::egress::EgressRouter> m_router;
    std::unique_ptr<message_bus::pipeline::PipelineEngine> m_engine;
    std::unique_ptr<message_bus::ingress::DriverIngressAdapter> m_ingress;
    std::atomic<bool> m_egressStop{false};
    std::atomic<std::size_t> m_egressFrames{0}; // atomic: written by the egress thread, read by the test
    std::atomic<std::size_t> m_unsent{0};       // likewise
    std::thread m_egressThread;                 // started by start, joined by stopEgress
};

} // namespace quarnel::tests::integration
