#include "hardware/drivers/serial/SerialEndpoint.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace quarnel::hardware::drivers::serial {

namespace {

// One line of the kernel's tty driver table: the device numbers a driver serves and its kind.
struct TtyDriver {
    unsigned major = 0;
    unsigned minorFirst = 0;
    unsigned minorLast = 0;
    QString type; // "serial", "pty:slave", "pty:master", "console", "system..."
};

// The kernel's own table names every tty driver loaded now, USB and Bluetooth serial included, so
// a device number is judged by the driver that serves it rather than by its name.
std::vector<TtyDriver> loadTtyDrivers()
{
    std::vector<TtyDriver> drivers;
    QFile file(QStringLiteral("/proc/tty/drivers"));
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        while (!file.atEnd()) {
            const QStringList f = QString::fromLatin1(file.readLine()).simplified().split(QLatin1Char(' '));
            if (f.size() < 5)
                continue;
            TtyDriver d;
            bool okMajor = false;
            bool okFirst = false;
            bool okLast = false;
            d.major = f[2].toUInt(&okMajor);
            const QStringList range = f[3].split(QLatin1Char('-'));
            d.minorFirst = range[0].toUInt(&okFirst);
            d.minorLast = range.size() > 1 ? range[1].toUInt(&okLast) : d.minorFirst;
            if (range.size() == 1)
                okLast = okFirst;
            d.type = f[4];
            if (okMajor && okFirst && okLast)
                drivers.push_back(d);
        }
    }
    if (drivers.empty()) {
        // Without /proc: the drivers of the common serial lines and the pseudo-terminal slaves.
        drivers = {{4, 64, 255, QStringLiteral("serial")},      {188, 0, 511, QStringLiteral("serial")},
                   {166, 0, 255, QStringLiteral("serial")},     {204, 0, 255, QStringLiteral("serial")},
                   {136, 0, 1048575, QStringLiteral("pty:slave")}};
    }
    return drivers;
}

bool fail(QString* error, QString* detail, const char* code, const QString& sentence)
{
    if (error)
        *error = QString::fromLatin1(code);
    if (detail)
        *detail = sentence;
    return false;
}

bool isConsoleName(const QString& path)
{
    static const QRegularExpression virtualTerminal(QStringLiteral("^/dev/tty[0-9]+$"));
    return path == QLatin1String("/dev/console") || path == QLatin1String("/dev/tty")
        || path == QLatin1String("/dev/ptmx") || path == QLatin1String("/dev/pts/ptmx")
        || virtualTerminal.match(path).hasMatch();
}

} // namespace

bool checkSerialEndpoint(const QString& endpoint, PseudoTerminals pseudoTerminals, QString* resolvedPath,
                         QString* error, QString* detail)
{
    if (resolvedPath)
        resolvedPath->clear();
    if (endpoint.isEmpty())
        return fail(error, detail, "endpoint_empty", QStringLiteral("the endpoint is empty"));

    // A bare name is what QSerialPort itself would look for under /dev.
    const QString path = endpoint.startsWith(QLatin1Char('/')) ? endpoint : QStringLiteral("/dev/") + endpoint;
    const QString resolved = resolveSerialEndpointPath(endpoint);
    if (resolved.isEmpty())
        return fail(error, detail, "endpoint_not_found", QStringLiteral("%1 does not exist").arg(path));
    if (!resolved.startsWith(QLatin1String("/dev/")))
        return fail(error, detail, "endpoint_outside_dev",
                    QStringLiteral("%1 resolves to %2, outside /dev").arg(path, resolved));

    struct stat st {};
    if (::stat(QFile::encodeName(resolved).constData(), &st) != 0)
        return fail(error, detail, "endpoint_not_found", QStringLiteral("%1 cannot be examined").arg(resolved));
    if (!S_ISCHR(st.st_mode))
        return fail(error, detail, "endpoint_not_character_device",
                    QStringLiteral("%1 is not a character device").arg(resolved));
    if (isConsoleName(resolved))
        return fail(error, detail, "endpoint_console", QStringLiteral("%1 is a system console").arg(resolved));

    const unsigned maj = major(st.st_rdev);
    const unsigned min = minor(st.st_rdev);
    const TtyDriver* served = nullptr;
    const std::vector<TtyDriver> drivers = loadTtyDrivers();
    for (const TtyDriver& d : drivers) {
        if (d.major == maj && min >= d.minorFirst && min <= d.minorLast) {
            served = &d;
            break;
        }
    }
    if (served == nullptr || served->type == QLatin1String("pty:master"))
        return fail(error, detail, "endpoint_not_terminal", QStringLiteral("%1 is not a serial line").arg(resolved));
    if (served->type == QLatin1String("console") || served->type.startsWith(QLatin1String("system")))
        return fail(error, detail, "endpoint_console", QStringLiteral("%1 is a system console").arg(resolved));
    if (served->type == QLatin1String("pty:slave")) {
        if (pseudoTerminals == PseudoTerminals::Refuse)
            return fail(error, detail, "endpoint_pseudo_terminal",
                        QStringLiteral("%1 is a pseudo-terminal").arg(resolved));
    } else if (served->type != QLatin1String("serial")) {
        return fail(error, detail, "endpoint_not_terminal", QStringLiteral("%1 is not a serial line").arg(resolved));
    }

    if (resolvedPath)
        *resolvedPath = resolved;
    if (error)
        error->clear();
    if (detail)
        detail->clear();
    return true;
}

} // namespace quarnel::hardware::drivers::serial

namespace quarnel::hardware::drivers::serial {

QString resolveSerialEndpointPath(const QString& endpoint)
{
    if (endpoint.isEmpty())
        return QString();
    const QString path = endpoint.startsWith(QLatin1Char('/')) ? endpoint : QStringLiteral("/dev/") + endpoint;
    char buffer[PATH_MAX];
    if (::realpath(QFile::encodeName(path).constData(), buffer) == nullptr)
        return QString();
    return QFile::decodeName(buffer);
}

} // namespace quarnel::hardware::drivers::serial
