// Cost of one profile lookup, as a parse thread pays it for every register that the runtime mapping
// table leaves unmapped: a device profile and a "*" profile of a few hundred mappings each.
#include "core/metadata/ProfileRegistry.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>

using quarnel::core::metadata::ProfileRegistry;

namespace {

constexpr int kDeviceMappings = 300;
constexpr int kAnyMappings = 200;
const QString kModbus = QStringLiteral("modbus_rtu");

// Half the mappings name their register, half give a byte offset (every tenth of those four bytes long,
// so it never matches), as hand-written profiles mix both.
QJsonArray mappings(const char* prefix, int count, int firstRegister)
{
    QJsonArray array;
    for (int i = 0; i < count; ++i) {
        const int reg = firstRegister + i;
        QJsonObject mapping{
            {QStringLiteral("pointId"), QStringLiteral("%1/point%2").arg(QLatin1String(prefix)).arg(i)},
            {QStringLiteral("metadataId"), QStringLiteral("%1.meta%2").arg(QLatin1String(prefix)).arg(i)},
            {QStringLiteral("scaleFactor"), 0.1},
            {QStringLiteral("rawType"), QStringLiteral("INT32")},
        };
        if (i % 2 == 0) {
            mapping.insert(QStringLiteral("registerAddress"), reg);
            mapping.insert(QStringLiteral("byteLength"), 2);
        } else {
            mapping.insert(QStringLiteral("byteOffset"), 2 * reg);
            mapping.insert(QStringLiteral("byteLength"), i % 10 == 1 ? 4 : 2);
        }
        array.append(mapping);
    }
    return array;
}

void loadCatalogue()
{
    static bool loaded = [] {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("device_profiles.json"));
        const QJsonObject root{
            {QStringLiteral("catalogVersion"), QStringLiteral("bench")},
            {QStringLiteral("profiles"),
             QJsonArray{
                 QJsonObject{{QStringLiteral("deviceId"), QStringLiteral("7")},
                             {QStringLiteral("protocol"), kModbus},
                             {QStringLiteral("mappings"), mappings("dev7", kDeviceMappings, 1000)}},
                 QJsonObject{{QStringLiteral("deviceId"), QStringLiteral("*")},
                             {QStringLiteral("protocol"), kModbus},
                             {QStringLiteral("mappings"), mappings("any", kAnyMappings, 2000)}},
             }},
        };
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(root).toJson()) < 0)
            std::abort();
        file.close();
        return ProfileRegistry::instance().loadFromFile(path);
    }();
    if (!loaded)
        std::abort();
}

void lookup(benchmark::State& state, qint32 deviceId, quint16 reg, bool expectHit)
{
    loadCatalogue();
    ProfileRegistry& registry = ProfileRegistry::instance();
    for (auto _ : state) {
        auto hit = registry.findModbusRegisterMapping(deviceId, kModbus, reg);
        benchmark::DoNotOptimize(hit);
    }
    if (registry.findModbusRegisterMapping(deviceId, kModbus, reg).has_value() != expectHit)
        state.SkipWithError("unexpected lookup result");
}

// First mapping of the device's own profile.
void BM_DeviceProfileFirstMapping(benchmark::State& state) { lookup(state, 7, 1000, true); }
// Last mapping of the device's own profile: one full scan.
void BM_DeviceProfileLastMapping(benchmark::State& state) { lookup(state, 7, 1000 + kDeviceMappings - 2, true); }
// Device profile scanned in full, then the middle of the "*" profile.
void BM_WildcardAfterDeviceProfile(benchmark::State& state) { lookup(state, 7, 2000 + kAnyMappings / 2, true); }
// Serial devices carry id -1: only the "*" profile, hit in its middle.
void BM_WildcardOnly(benchmark::State& state) { lookup(state, -1, 2000 + kAnyMappings / 2, true); }
// The common case for discovery: a register in neither profile, both scanned in full.
void BM_MissBothProfiles(benchmark::State& state) { lookup(state, 7, 30000, false); }

} // namespace

BENCHMARK(BM_DeviceProfileFirstMapping);
BENCHMARK(BM_DeviceProfileLastMapping);
BENCHMARK(BM_WildcardAfterDeviceProfile);
BENCHMARK(BM_WildcardOnly);
BENCHMARK(BM_MissBothProfiles)->Threads(1)->Threads(2);

BENCHMARK_MAIN();
