#include "message_bus/pipeline/stages/3_filters/ProtocolParseFilter.h"

#include "core/files/ConfigDirectory.h"
#include "message_bus/pipeline/AttributeMemo.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonValue>
#include <QSet>
#include <QVarLengthArray>

#include <charconv>
#include <cmath>
#include <variant>

namespace quarnel::message_bus::pipeline::stages::filters {

using core::models::DataQuality;
using core::models::DOMMessage;
using core::models::EnrichedMessage;
using core::models::MetadataDef;

double numericValue(const core::models::DOMValue& value)
{
    return std::visit(
        [](auto v) -> double {
            if constexpr (std::is_same_v<decltype(v), bool>)
                return v ? 1.0 : 0.0;
            else
                return static_cast<double>(v);
        },
        value);
}

namespace {

// Whether the shortest text of a double, [first, last), has exactly 13 significant digits ending
// in 5: only then can the exact value lie halfway between two 12-digit texts.
bool mayTieAtTwelveDigits(const char* first, const char* last)
{
    QVarLengthArray<char, 32> digits;
    for (const char* p = first; p != last && *p != 'e'; ++p) {
        if (*p >= '0' && *p <= '9' && !(digits.isEmpty() && *p == '0'))
            digits.append(*p);
    }
    while (!digits.isEmpty() && digits.back() == '0')
        digits.removeLast();
    return digits.size() == 13 && digits.back() == '5';
}

// The JSON string of a domain name, built once: making a JSON string allocates, and this runs
// for every message. The values are never changed, only copied, so all workers may share them.
QJsonValue domainValue(core::models::DataDomain domain)
{
    using core::models::DataDomain;
    static const QJsonValue names[] = {
        core::models::dataDomainToString(DataDomain::PROCESS_PARAM),
        core::models::dataDomainToString(DataDomain::CONTROL_CMD),
        core::models::dataDomainToString(DataDomain::MONITOR_DATA),
        core::models::dataDomainToString(DataDomain::MANAGE_DATA),
        core::models::dataDomainToString(DataDomain::UNKNOWN),
    };
    const auto index = static_cast<std::size_t>(domain);
    return index < 4 ? names[index] : names[4];
}

// Every filter object reads the dictionary for itself (the pipeline holds two), and each would say
// the same: one warning per text in the process is enough. True the first time for a text.
bool firstTimeInProcess(const QString& text)
{
    static std::mutex mutex;
    static QSet<QString> seen; // guarded by mutex
    std::lock_guard lock(mutex);
    if (seen.contains(text))
        return false;
    seen.insert(text);
    return true;
}

void warnDictionaryLoadFailed(const QString& path, const QString& error)
{
    if (firstTimeInProcess(QStringLiteral("failed\n") + path + QLatin1Char('\n') + error))
        qWarning() << "PipelineEngine: metadata dictionary load failed path=" << path << "err="
                   << qUtf8Printable(error);
}

// The folder that was named (by QUARNEL_CONFIG_DIR or the home directory) has no dictionary, so the
// one of the working directory is read: both places are named, since either may be the mistake.
void warnDictionaryFallback(const QString& missing, const char* namedBy, const QString& fallback)
{
    if (firstTimeInProcess(QStringLiteral("fallback\n") + missing + QLatin1Char('\n') + fallback)) {
        qWarning() << "PipelineEngine: metadata dictionary not found at" << missing
                   << qUtf8Printable(QStringLiteral("(named by %1), reading").arg(QLatin1String(namedBy))) << fallback
                   << "instead";
    }
}

} // namespace

QString valueText(const core::models::DOMValue& value)
{
    // The text of QString::number(v, 'g', 12), which takes a slow exact conversion for almost
    // every value, while this runs for every transformed value of every frame. Whole numbers
    // below 10^12 come out of 'g' as plain integers (negative zero as "0"). Otherwise the general
    // format of to_chars follows the same %g rules and is correctly rounded too; the two differ
    // only on an exact tie, where Qt rounds half up and to_chars half to even, so ties go to Qt.
    const double v = numericValue(value);
    if (std::isnan(v))
        return QStringLiteral("nan");
    if (std::fabs(v) < 1e12 && v == std::trunc(v))
        return QString::number(static_cast<qint64>(v));
    char buffer[64];
    std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, v);
    if (r.ec == std::errc() && !mayTieAtTwelveDigits(buffer, r.ptr)) {
        r = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::general, 12);
        if (r.ec == std::errc())
            return QString::fromLatin1(buffer, r.ptr - buffer);
    }
    return QString::number(v, 'g', 12);
}

bool ProtocolParseFilter::ensureLoaded() const
{
    std::call_once(m_loadOnce, [this] {
        QString dir = core::files::configDirectoryFromEnvironment();
        const char* namedBy = "QUARNEL_CONFIG_DIR";
        if (dir.isEmpty()) {
            dir = core::files::defaultConfigDirectory();
            namedBy = "the home directory";
        }
        const QString first = dir + QStringLiteral("metadata_dictionary.json");
        QString path = first;
        if (!QFile::exists(first)) {
            path = QStringLiteral("config/metadata_dictionary.json");
            warnDictionaryFallback(first, namedBy, QFileInfo(path).absoluteFilePath());
        }
        m_loaded = m_metadataRegistry.loadFromFile(path);
        if (!m_loaded)
            warnDictionaryLoadFailed(path, m_metadataRegistry.lastError());
    });
    return m_loaded;
}

const MetadataDef* ProtocolParseFilter::definitionFor(const DOMMessage& message) const
{
    if (message.metaRef)
        return message.metaRef;
    if (message.metadataId.isEmpty())
        return nullptr;
    return m_metadataRegistry.findById(message.metadataId);
}

bool ProtocolParseFilter::process(DOMMessage& message)
{
    if (!ensureLoaded())
        return true;
    const MetadataDef* def = definitionFor(message);
    if (!def)
        return true;
    if (message.metadataId.isEmpty())
        message.metadataId = def->metadataId;
    // Messages of a mapped register share their attributes; the result of adding the domain is
    // remembered per thread (see AttributeMemo).
    static const QString kDomain = QStringLiteral("domain");
    // Keyed by the domain itself: comparing JSON strings would convert them to text first.
    thread_local AttributeMemo<core::models::DataDomain> memo;
    if (!AttributeMemo<core::models::DataDomain>::rememberable(message.attributes)) {
        message.attributes.insert(kDomain, domainValue(def->domain));
    } else if (const auto* done = memo.find(message.attributes, def->domain)) {
        message.attributes = *done;
    } else {
        const QHash<QString, QJsonValue> input = message.attributes;
        message.attributes.insert(kDomain, domainValue(def->domain));
        memo.remember(input, def->domain, message.attributes);
    }

    // NaN compares false both ways, so it is never outside the range.
    const double v = numericValue(message.value);
    const bool hasRange = def->maxValue > def->minValue;
    if (hasRange && (v < def->minValue || v > def->maxValue)) {
        message.quality = DataQuality::UNCERTAIN;
        message.appendTrace(QStringLiteral("filter:range_check -> uncertain"));
    }
    return true;
}

EnrichedMessage ProtocolParseFilter::enrich(const DOMMessage& message) const
{
    ensureLoaded();
    EnrichedMessage out;
    out.sourceMessageId = message.messageId;
    out.metadataId = message.metadataId;
    out.pointId = message.pointId.isEmpty() ? message.messageId : message.pointId;

    const MetadataDef* def = definitionFor(message);
    if (def) {
        out.logicalName = def->name;
        out.unit = def->unit;
    } else {
        out.logicalName = message.messageId;
        const auto unit = message.attributes.constFind(QStringLiteral("unit"));
        if (unit != message.attributes.constEnd())
            out.unit = unit->toString(); // empty for anything but a JSON string
    }
    if (def && !def->entryCatalogVersion.isEmpty())
        out.catalogVersion = def->entryCatalogVersion;
    else
        out.catalogVersion = m_metadataRegistry.catalogVersion();

    out.engineeringValue = message.value;
    out.quality = message.quality;
    out.attributes = message.attributes;
    out.traceLog = message.traceLog;
    return out;
}

} // namespace quarnel::message_bus::pipeline::stages::filters
