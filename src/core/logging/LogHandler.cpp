#include "core/logging/LogHandler.h"

#include "core/logging/LineBudget.h"

#include <QByteArray>
#include <QDebug>
#include <QHash>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace quarnel::core::logging {

namespace {

std::mutex g_sinkMutex; // guards g_sink
LogSink g_sink;

void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const QString line = formatLogLine(context, message);
    {
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        if (g_sink) {
            g_sink(type, line);
            return;
        }
    }
    const QByteArray bytes = line.toLocal8Bit();
    std::fprintf(stderr, "%s\n", bytes.constData());
    std::fflush(stderr);
    if (type == QtFatalMsg) {
        std::abort();
    }
}

QString baseName(const char* file)
{
    if (file == nullptr) {
        return {};
    }
    const char* slash = std::strrchr(file, '/');
    return QString::fromUtf8(slash ? slash + 1 : file);
}

// True when the signature is that of a call operator, a lambda's included. GCC writes a lambda as
// the last scope component "<lambda(...)>" after its enclosing function
// ("ns::Foo::run(int) const::<lambda()>"), clang as "...::(anonymous class)::operator()(...)". Template
// arguments in a trailing "[with ...]" may name a lambda type too, so they are cut off first.
bool isCallOperatorSignature(const QString& text)
{
    QString signature = text;
    if (signature.endsWith(u']')) {
        const int with = signature.lastIndexOf(QStringLiteral(" ["));
        if (with > 0)
            signature.truncate(with);
    }
    int depth = 0;
    int lastComponent = 0;
    for (int i = 0; i < signature.size(); ++i) {
        const QChar c = signature.at(i);
        if (c == u'<' || c == u'(') {
            ++depth;
        } else if (c == u'>' || c == u')') {
            depth = qMax(0, depth - 1);
        } else if (depth == 0 && c == u':' && i + 1 < signature.size() && signature.at(i + 1) == u':') {
            lastComponent = i + 2;
            ++i;
        }
    }
    const QStringView last = QStringView(signature).mid(lastComponent);
    return last.startsWith(u"<lambda") || last.startsWith(u"operator()");
}

} // namespace

QString bareFunctionName(const char* prettyFunction)
{
    if (prettyFunction == nullptr) {
        return {};
    }
    const QString text = QString::fromUtf8(prettyFunction);
    if (isCallOperatorSignature(text)) {
        return QStringLiteral("operator()");
    }
    // The name ends at the first '(' outside template brackets; what precedes the name is the
    // return type (up to the last blank at bracket depth 0) and the scope (up to the last "::").
    int depth = 0;
    int nameEnd = text.size();
    int nameStart = 0;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'<') {
            ++depth;
        } else if (c == u'>') {
            depth = qMax(0, depth - 1);
        } else if (depth == 0 && c == u'(') {
            // "operator()" keeps its own parentheses.
            if (text.mid(i - 8, 8) == QStringLiteral("operator") && text.mid(i, 2) == QStringLiteral("()")) {
                ++i;
                continue;
            }
            nameEnd = i;
            break;
        } else if (depth == 0 && c == u' ') {
            nameStart = i + 1;
        } else if (depth == 0 && c == u':' && i + 1 < text.size() && text.at(i + 1) == u':') {
            nameStart = i + 2;
            ++i;
        }
    }
    if (nameStart > nameEnd) {
        nameStart = 0;
    }
    return text.mid(nameStart, nameEnd - nameStart);
}

namespace {

// "[" file "/" function "] " of one log site.
QString makeSitePrefix(const char* file, const char* function)
{
    return QLatin1Char('[') + baseName(file) + QLatin1Char('/') + bareFunctionName(function) + QLatin1String("] ");
}

// A site's prefix never changes, and making it parses the function's whole signature, which costs
// more than the rest of a line: lines at the rate of the traffic come from a handful of sites. The
// prefixes made are kept, keyed by the address of the function text and checked against both texts,
// since an unloaded plug-in may leave its addresses to other texts. Never destroyed: lines may be
// written while the process's statics go away.
struct SitePrefix {
    QByteArray file;
    QByteArray function;
    QString prefix;
};

bool sameText(const QByteArray& kept, const char* text)
{
    return text == nullptr ? kept.isNull() : !kept.isNull() && std::strcmp(kept.constData(), text) == 0;
}

QString sitePrefix(const char* file, const char* function)
{
    static auto* const mutex = new std::mutex;
    static auto* const prefixes = new QHash<const char*, SitePrefix>; // guarded by *mutex
    std::lock_guard<std::mutex> lock(*mutex);
    SitePrefix& site = (*prefixes)[function];
    if (site.prefix.isNull() || !sameText(site.file, file) || !sameText(site.function, function))
        site = SitePrefix{QByteArray(file), QByteArray(function), makeSitePrefix(file, function)};
    return site.prefix;
}

} // namespace

namespace {

// Qt's quoting escapes the control characters (C0, DEL, C1) and the invisible formats, but takes the
// line and paragraph separators for printable: some readers of a log break the line there, and a
// value could then pass for a line of its own.
void escapeSeparators(QString& text)
{
    const auto isSeparator = [](QChar c) { return c.unicode() == 0x2028 || c.unicode() == 0x2029; };
    if (std::none_of(text.cbegin(), text.cend(), isSeparator))
        return;
    text.replace(QChar(0x2028), QLatin1String("\\u2028"));
    text.replace(QChar(0x2029), QLatin1String("\\u2029"));
}

} // namespace

QString formatLogLine(const QMessageLogContext& context, const QString& message)
{
    const QString prefix = sitePrefix(context.file, context.function);
    QString line;
    line.reserve(prefix.size() + message.size());
    line += prefix;
    line += message;
    escapeSeparators(line);
    return line;
}

QString quotedForLog(const QString& text)
{
    QString quoted;
    QDebug(&quoted).nospace() << text;
    escapeSeparators(quoted);
    return quoted;
}

void installLogHandler()
{
    qInstallMessageHandler(&messageHandler);
}

void setLogSinkForTesting(LogSink sink)
{
    LineBudget::refillAllForTesting();
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    g_sink = std::move(sink);
}

} // namespace quarnel::core::logging
