#include "message_bus/pipeline/mapping/MappingRegistry.h"

#include "core/files/AsideCopies.h"
#include "core/files/JsonFileReader.h"
#include "core/files/JsonFileWriter.h"
#include "core/files/JsonParser.h"
#include "core/files/ReplacedValue.h"
#include "core/logging/LineBudget.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QVariant>

#include <cmath>
#include <limits>
#include <mutex>

namespace quarnel::message_bus::pipeline {

namespace {

// The variant conversion of a JSON value to a 64-bit integer (numbers and numeric text give their
// value, anything else 0), except that a number outside the 64-bit range gives 0 instead of an
// undefined cast. The range check looks only at numbers the parser could not keep as integers: the
// nearest double of a large integer such as 9223372036854775296 is 2^63, so checking that would turn
// a value the registry wrote itself into 0.
qint64 jsonToInt64(const QJsonValue& value)
{
    const QVariant variant = value.toVariant();
    if (value.isDouble() && variant.typeId() != QMetaType::LongLong) {
        const double d = value.toDouble();
        constexpr double limit = 9223372036854775808.0; // 2^63
        if (!std::isfinite(d) || d >= limit || d < -limit) {
            return 0;
        }
    }
    return variant.toLongLong();
}

QJsonObject ruleToJson(const MappingRule& rule)
{
    QJsonObject item{
        {QStringLiteral("compositeKey"), QString::number(rule.compositeKey)},
        {QStringLiteral("domPath"), rule.domPath},
        {QStringLiteral("scale"), rule.scale},
        {QStringLiteral("offset"), rule.offset},
        {QStringLiteral("unit"), rule.unit},
    };
    if (!rule.metadataId.isEmpty()) {
        item.insert(QStringLiteral("metadataId"), rule.metadataId);
    }
    if (!rule.pointId.isEmpty()) {
        item.insert(QStringLiteral("pointId"), rule.pointId);
    }
    if (!rule.catalogVersion.isEmpty()) {
        item.insert(QStringLiteral("catalogVersion"), rule.catalogVersion);
    }
    if (rule.updatedAtMs > 0) {
        item.insert(QStringLiteral("updatedAtMs"), rule.updatedAtMs);
    }
    if (!rule.updatedBy.isEmpty()) {
        item.insert(QStringLiteral("updatedBy"), rule.updatedBy);
    }
    return item;
}

// What the rule's texts take in the file, as the table's text budget counts them.
qint64 storedTextsOf(const MappingRule& rule)
{
    qint64 bytes = 0;
    for (const QString* text : {&rule.domPath, &rule.pointId, &rule.unit, &rule.metadataId, &rule.catalogVersion,
                                &rule.updatedBy}) {
        bytes += core::files::storedTextBytes(*text);
    }
    return bytes;
}

// A rule with key 0 means the item is to be skipped. For an item that is not skipped, the values not
// taken as written are added to `replaced`, named by the file (path), the item's key and the key.
// The keys of the file that the load does not read, as dotted paths ("items[0].sclae").
QStringList unreadMappingKeys(const QJsonObject& root)
{
    using core::files::unknownKeys;
    QStringList unread = unknownKeys(root, QString(), {QStringLiteral("catalogVersion"), QStringLiteral("items")});
    const QStringList itemKeys{QStringLiteral("compositeKey"), QStringLiteral("domPath"),
                               QStringLiteral("scale"),        QStringLiteral("offset"),
                               QStringLiteral("unit"),         QStringLiteral("metadataId"),
                               QStringLiteral("pointId"),      QStringLiteral("catalogVersion"),
                               QStringLiteral("updatedAtMs"),  QStringLiteral("updatedBy")};
    const QJsonArray items = root.value(QLatin1String("items")).toArray();
    for (qsizetype i = 0; i < items.size(); ++i)
        unread += unknownKeys(items.at(i).toObject(), QStringLiteral("items[%1]").arg(i), itemKeys);
    return unread;
}

MappingRule ruleFromJson(const QJsonObject& item, const QString& path, QList<core::files::ReplacedValue>& replaced)
{
    MappingRule rule;
    const QJsonValue key = item.value(QStringLiteral("compositeKey"));
    if (key.isString()) {
        bool ok = false;
        const quint64 parsed = key.toString().toULongLong(&ok, 10);
        rule.compositeKey = ok ? parsed : 0;
    }
    rule.domPath = item.value(QStringLiteral("domPath")).toString();
    if (rule.compositeKey == 0 || rule.domPath.isEmpty())
        return rule;

    core::files::TypedValueReader read(item,
                                       {.file = path, .entryKind = QStringLiteral("item"), .entryId = key.toString()});
    const auto text = [&read](const QString& name) {
        return read.take(name, QJsonValue::String, QString()).toString();
    };
    rule.scale = read.take(QStringLiteral("scale"), QJsonValue::Double, 1.0).toDouble();
    rule.offset = read.take(QStringLiteral("offset"), QJsonValue::Double, 0.0).toDouble();
    rule.unit = text(QStringLiteral("unit"));
    rule.metadataId = text(QStringLiteral("metadataId"));
    rule.pointId = text(QStringLiteral("pointId"));
    rule.catalogVersion = text(QStringLiteral("catalogVersion"));
    const QJsonValue updatedAt = item.value(QStringLiteral("updatedAtMs"));
    rule.updatedAtMs = jsonToInt64(updatedAt);
    // Numbers and numeric text are taken through the variant conversion; other values give 0 (or,
    // as a JSON boolean, 1), and so does a number outside the 64-bit range.
    bool converts = false;
    updatedAt.toVariant().toLongLong(&converts);
    const bool taken = updatedAt.isDouble() ? rule.updatedAtMs != 0 || updatedAt.toDouble() == 0
                                            : updatedAt.isString() && converts;
    if (!taken && !updatedAt.isUndefined()) {
        read.replace(QStringLiteral("updatedAtMs"), updatedAt, rule.updatedAtMs,
                     QStringLiteral("not a whole number of milliseconds"));
    }
    rule.updatedBy = text(QStringLiteral("updatedBy"));
    replaced = read.replaced();
    return rule;
}

} // namespace

MappingRegistry& MappingRegistry::instance()
{
    static MappingRegistry registry;
    return registry;
}

MappingRegistry::MappingRegistry()
    : m_rules(std::make_shared<Table>())
{
}

MappingRegistry::Table& MappingRegistry::writableTable()
{
    if (m_published.load(std::memory_order_relaxed)) {
        m_rules = std::make_shared<Table>(*m_rules);
        m_published.store(false, std::memory_order_relaxed);
    }
    return *m_rules;
}

void MappingRegistry::bumpGeneration()
{
    m_generation.fetch_add(1, std::memory_order_release);
}

void MappingRegistry::countChange()
{
    // A file may carry the highest version there is; one more would wrap to the most negative, which
    // the next start ignores (falling back to 1). The version stays at the top instead.
    const qint64 version = m_catalogVersion.load(std::memory_order_relaxed);
    if (version < std::numeric_limits<qint64>::max()) {
        m_catalogVersion.store(version + 1, std::memory_order_relaxed);
    }
}

bool MappingRegistry::upsert(const MappingRule& rule)
{
    if (rule.compositeKey == 0 || rule.domPath.isEmpty()) {
        return false;
    }
    MappingRule copy = rule;
    if (copy.updatedAtMs < 1) {
        copy.updatedAtMs = QDateTime::currentMSecsSinceEpoch();
    }
    const qint64 textBytes = storedTextsOf(copy);
    std::unique_lock lock(m_lock);
    Table& table = writableTable();
    const auto old = table.find(copy.compositeKey);
    m_textBytes += textBytes - (old == table.end() ? 0 : storedTextsOf(old->second));
    table.insert_or_assign(copy.compositeKey, std::move(copy));
    bumpGeneration();
    countChange();
    return true;
}

bool MappingRegistry::remove(quint64 compositeKey)
{
    std::unique_lock lock(m_lock);
    const auto old = m_rules->find(compositeKey);
    if (old == m_rules->end()) {
        return false;
    }
    m_textBytes -= storedTextsOf(old->second);
    writableTable().erase(compositeKey);
    bumpGeneration();
    countChange();
    return true;
}

bool MappingRegistry::admits(const MappingRule& rule, core::files::StoreRefusal* refusal) const
{
    namespace files = core::files;
    struct Text {
        const char* field;
        const QString& text;
        qsizetype maxBytes;
    };
    const Text texts[] = {
        {"domPath", rule.domPath, files::kMaxPathBytes},
        {"pointId", rule.pointId, files::kMaxPathBytes},
        {"unit", rule.unit, files::kMaxUnitBytes},
        {"metadataId", rule.metadataId, files::kMaxCatalogueReferenceBytes},
        {"catalogVersion", rule.catalogVersion, files::kMaxCatalogueReferenceBytes},
        {"updatedBy", rule.updatedBy, files::kMaxLabelBytes},
    };
    for (const Text& t : texts) {
        if (!files::textFits(QLatin1String(t.field), t.text, t.maxBytes, refusal)) {
            return false;
        }
    }
    if (rule.compositeKey == 0 || rule.domPath.isEmpty()) {
        return true;
    }
    std::shared_lock lock(m_lock);
    const auto old = m_rules->find(rule.compositeKey);
    const bool adds = old == m_rules->end();
    const qsizetype count = qsizetype(m_rules->size());
    if (adds && count >= files::kMaxMappings) {
        return files::refuseFull(count, QLatin1String("mappings"), refusal);
    }
    const qint64 textBytes = m_textBytes + storedTextsOf(rule) - (adds ? 0 : storedTextsOf(old->second));
    if (textBytes > files::kMaxMappingTextBytes) {
        if (refusal) {
            refusal->error = files::kFull;
            refusal->reason = QStringLiteral("the mappings' texts would take %1 bytes as stored, more than %2")
                                  .arg(textBytes)
                                  .arg(files::kMaxMappingTextBytes);
        }
        return false;
    }
    return true;
}

std::optional<MappingRule> MappingRegistry::find(quint64 compositeKey) const
{
    // Every mapped register of every frame is looked up here, from all parse workers at once. Each
    // thread keeps the table it saw last and only reads the generation counter, so the lookups
    // share no lock and no written cache line; the lock is taken once per change of the table.
    struct KeptTable {
        quint64 generation = 0;
        std::shared_ptr<const Table> table;
    };
    thread_local KeptTable kept;
    if (kept.generation != m_generation.load(std::memory_order_acquire) || !kept.table) {
        std::shared_lock lock(m_lock);
        kept.table = m_rules;
        kept.generation = m_generation.load(std::memory_order_relaxed);
        m_published.store(true, std::memory_order_relaxed);
    }
    const auto it = kept.table->find(compositeKey);
    if (it == kept.table->end()) {
        return std::nullopt;
    }
    return it->second;
}

std::unordered_map<quint64, QString> MappingRegistry::snapshotMappedKeys() const
{
    std::shared_lock lock(m_lock);
    std::unordered_map<quint64, QString> keys;
    keys.reserve(m_rules->size());
    for (const auto& [key, rule] : *m_rules) {
        keys.emplace(key, rule.domPath);
    }
    return keys;
}

QJsonArray MappingRegistry::list() const
{
    std::shared_lock lock(m_lock);
    QJsonArray items;
    for (const auto& entry : *m_rules) {
        items.append(ruleToJson(entry.second));
    }
    return items;
}

QJsonObject MappingRegistry::status() const
{
    std::shared_lock lock(m_lock);
    return QJsonObject{
        {QStringLiteral("mappingRuleCount"), static_cast<qint64>(m_rules->size())},
        {QStringLiteral("mappingCatalogVersion"), m_catalogVersion.load(std::memory_order_relaxed)},
    };
}

bool MappingRegistry::loadPersistedFile(const QString& path, qsizetype* skippedOut)
{
    if (skippedOut) {
        *skippedOut = 0;
    }
    if (!QFile::exists(path)) {
        return true;
    }
    QByteArray bytes;
    QString readError;
    if (!core::files::readJsonFileBytes(path, bytes, &readError)) {
        qWarning() << "MappingRegistry: cannot open" << path << readError;
        return false;
    }
    // Parsed before the lock is taken: readers never wait for the disk.
    QJsonParseError parseError;
    const QJsonDocument doc = core::files::parseJson(bytes, &parseError);
    if (const QString other = core::files::otherJsonKind(bytes, doc, QJsonValue::Object); !other.isEmpty()) {
        qWarning() << "MappingRegistry: the mappings file" << path << "is" << qUtf8Printable(other);
        return false;
    }
    if (parseError.error != QJsonParseError::NoError) {
        qWarning() << "MappingRegistry: cannot parse" << path << core::files::parseErrorText(bytes, parseError);
        return false;
    }
    const QJsonObject root = doc.object();
    if (const QStringList unread = unreadMappingKeys(root); !unread.isEmpty())
        qWarning() << "MappingRegistry: keys that nothing reads, ignored" << core::files::UnreadKeys{path, unread};
    const qint64 version = jsonToInt64(root.value(QStringLiteral("catalogVersion")));
    const QJsonValue itemsValue = root.value(QStringLiteral("items"));
    const QJsonArray items = itemsValue.toArray();

    auto rules = std::make_shared<Table>();
    rules->reserve(static_cast<std::size_t>(items.size()));
    qint64 textBytes = 0;
    // Items the table does not end up holding, a later item with the same key replacing an earlier
    // one included; an "items" value that is not an array counts as one.
    qsizetype skipped = 0;
    // Each skipped item by its place and what it held, with why, so that it can be found in the file.
    QStringList skippedItems;
    const auto skip = [&](const QString& where, const QJsonValue& given, const QString& why) {
        ++skipped;
        skippedItems.append(QStringLiteral("%1 %2 (%3)").arg(where, core::files::jsonTextForLog(given), why));
    };
    if (!itemsValue.isArray() && !itemsValue.isUndefined() && !itemsValue.isNull())
        skip(QStringLiteral("items"), itemsValue, QStringLiteral("not an array"));
    // Where each key's item stands, for naming the earlier item a later one replaces.
    QHash<quint64, qsizetype> indexByKey;
    for (qsizetype i = 0; i < items.size(); ++i) {
        const QJsonValue element = items.at(i);
        const QString where = QStringLiteral("items[%1]").arg(i);
        if (!element.isObject()) {
            skip(where, element, QStringLiteral("not an object"));
            continue;
        }
        QList<core::files::ReplacedValue> notTaken;
        MappingRule rule = ruleFromJson(element.toObject(), path, notTaken);
        if (rule.compositeKey == 0 || rule.domPath.isEmpty()) {
            skip(where, element,
                 rule.compositeKey == 0 ? QStringLiteral("no \"compositeKey\" of decimal digits from 1")
                                        : QStringLiteral("no \"domPath\""));
            continue;
        }
        for (const core::files::ReplacedValue& value : notTaken)
            qWarning() << "MappingRegistry: mapping value replaced" << value;
        const quint64 key = rule.compositeKey;
        textBytes += storedTextsOf(rule);
        const auto replaced = rules->find(key);
        if (replaced != rules->end()) {
            textBytes -= storedTextsOf(replaced->second);
            const qsizetype earlier = indexByKey.value(key);
            skip(QStringLiteral("items[%1]").arg(earlier), items.at(earlier),
                 QStringLiteral("replaced by %1 of the same key").arg(where));
        }
        indexByKey.insert(key, i);
        rules->insert_or_assign(key, std::move(rule));
    }
    if (skipped > 0) {
        qWarning() << "MappingRegistry: skipped" << skipped << "invalid items in" << path << ":"
                   << qUtf8Printable(skippedItems.join(QStringLiteral("; ")));
    }
    if (skippedOut) {
        *skippedOut = skipped;
    }

    std::unique_lock lock(m_lock);
    m_rules = std::move(rules);
    m_textBytes = textBytes;
    m_published.store(false, std::memory_order_relaxed);
    bumpGeneration();
    if (version > 0) {
        m_catalogVersion.store(version, std::memory_order_relaxed);
    }
    lock.unlock();
    return true;
}

bool MappingRegistry::savePersistedFile(const QString& path, QString* reason) const
{
    QJsonObject root;
    {
        std::shared_lock lock(m_lock);
        QJsonArray items;
        for (const auto& entry : *m_rules) {
            items.append(ruleToJson(entry.second));
        }
        root.insert(QStringLiteral("items"), items);
        root.insert(QStringLiteral("catalogVersion"), m_catalogVersion.load(std::memory_order_relaxed));
    }

    // The copy's failure is logged where it is made.
    if (!core::files::copyAsideBeforeRewrite(path, reason)) {
        return false;
    }
    QString why;
    if (!core::files::replaceFileAtomically(path, core::files::jsonFileBytes(QJsonDocument(root)), &why)) {
        // Each bind and unbind a client sends is saved: on a full disk, at the rate of its requests.
        static core::logging::LineBudget notSaved(QStringLiteral("MappingRegistry: mappings file not saved"));
        if (notSaved.take())
            qCritical().noquote() << "MappingRegistry: mappings file not saved:" << why;
        if (reason) {
            *reason = why;
        }
        return false;
    }
    return true;
}

qint64 MappingRegistry::mappingCatalogVersion() const
{
    return m_catalogVersion.load(std::memory_order_relaxed);
}

} // namespace quarnel::message_bus::pipeline
