#include "hardware/drivers/serial/SerialEndpoint.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace quarnel::hardware::drivers::serial {

namespace {

// The kernel gives up after 40 links; so does the walk.
constexpr int kMaxLinks = 40;

// The lines of a small text file; none when it cannot be read. Files under /proc report a size of
// 0, so they are read until a read brings nothing rather than up to their size.
QStringList readLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// One line of the kernel's tty driver table: the device numbers a driver serves and its kind.
struct TtyDriver {
    unsigned major = 0;
    unsigned minorFirst = 0;
    unsigned minorLast = 0;
    QString type; // "serial", "pty:slave", "pty:master", "console", "system..."
};

// The kernel's own table names every tty driver loaded now, USB and Bluetooth serial included, so
// a device number is judged by the driver that serves it rather than by its name.
std::vector<TtyDriver> loadTtyDrivers(const QString& path)
{
    std::vector<TtyDriver> drivers;
    for (const QString& line : readLines(path)) {
        const QStringList f = line.simplified().split(QLatin1Char(' '));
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
    if (drivers.empty()) {
        // Without /proc: the drivers of the common serial lines and the pseudo-terminal slaves.
        drivers = {{4, 64, 255, QStringLiteral("serial")},      {188, 0, 511, QStringLiteral("serial")},
                   {166, 0, 255, QStringLiteral("serial")},     {204, 0, 255, QStringLiteral("serial")},
                   {136, 0, 1048575, QStringLiteral("pty:slave")}};
    }
    return drivers;
}

// The device numbers of the consoles the kernel writes to ("ttyS0 -W- (EC p a) 4:64" per line):
// a serial line that carries the kernel's console is a login or log line, not a field bus, and it
// must not be recognised by its name alone, since any name under /dev may lead to it.
std::vector<dev_t> loadConsoles(const QString& path)
{
    std::vector<dev_t> consoles;
    for (const QString& line : readLines(path)) {
        const QStringList f = line.simplified().split(QLatin1Char(' '));
        const QStringList numbers = f.last().split(QLatin1Char(':'));
        if (numbers.size() != 2)
            continue;
        bool okMajor = false;
        bool okMinor = false;
        const unsigned maj = numbers[0].toUInt(&okMajor);
        const unsigned min = numbers[1].toUInt(&okMinor);
        if (okMajor && okMinor)
            consoles.push_back(makedev(maj, min));
    }
    return consoles;
}

bool refuse(SerialEndpointCheck* result, const char* code, const char* reason, const QString& shown)
{
    if (result) {
        *result = SerialEndpointCheck();
        result->code = QString::fromLatin1(code);
        result->reason = QString::fromLatin1(reason);
        result->detail = shown + QLatin1Char(' ') + result->reason;
    }
    return false;
}

bool isConsoleName(const QString& path)
{
    static const QRegularExpression virtualTerminal(QStringLiteral("^/dev/tty[0-9]+$"));
    return path == QLatin1String("/dev/console") || path == QLatin1String("/dev/tty")
        || path == QLatin1String("/dev/ptmx") || path == QLatin1String("/dev/pts/ptmx")
        || virtualTerminal.match(path).hasMatch();
}

// A directory whose names no user but root can change.
bool rootOnly(const struct stat& st)
{
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

QString underDev(const QStringList& names)
{
    return names.isEmpty() ? QStringLiteral("/dev") : QStringLiteral("/dev/") + names.join(QLatin1Char('/'));
}

// Guarded by tablesMutex().
TtyTables& tablesInUse()
{
    static TtyTables tables;
    return tables;
}

std::mutex& tablesMutex()
{
    static std::mutex mutex;
    return mutex;
}

enum class Walk { Resolved, Outside, Writable, Missing, Loop };

// Resolves a path that begins with /dev one name at a time, as the kernel would, but refuses to
// leave /dev at any step (a link to /tmp/x that links back into /dev included) and to pass through
// a directory that others can write. `names` receives the resolved path below /dev; `node` the
// lstat of what it names; `where` the directory at fault for Writable.
Walk walkUnderDev(const QString& path, QStringList* names, struct stat* node, QString* where)
{
    struct stat st {};
    if (::lstat("/dev", &st) != 0 || !S_ISDIR(st.st_mode))
        return Walk::Missing;
    if (!rootOnly(st)) {
        *where = QStringLiteral("/dev");
        return Walk::Writable;
    }
    QStringList pending = path.mid(4).split(QLatin1Char('/'));
    QStringList done;
    int links = 0;
    while (!pending.isEmpty()) {
        const QString name = pending.takeFirst();
        if (name.isEmpty() || name == QLatin1String("."))
            continue;
        if (name == QLatin1String("..")) {
            if (done.isEmpty())
                return Walk::Outside;
            done.removeLast();
            continue;
        }
        const QString here = underDev(done) + QLatin1Char('/') + name;
        const QByteArray encoded = QFile::encodeName(here);
        if (::lstat(encoded.constData(), &st) != 0)
            return Walk::Missing;
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks)
                return Walk::Loop;
            char buffer[PATH_MAX];
            const ssize_t n = ::readlink(encoded.constData(), buffer, sizeof buffer - 1);
            if (n <= 0)
                return Walk::Missing;
            QString target = QFile::decodeName(QByteArray(buffer, int(n)));
            if (target.startsWith(QLatin1Char('/'))) {
                if (target != QLatin1String("/dev") && !target.startsWith(QLatin1String("/dev/")))
                    return Walk::Outside;
                done.clear();
                target = target.mid(4);
            }
            pending = target.split(QLatin1Char('/')) + pending;
            continue;
        }
        done.append(name);
        // Anything after this name, even a trailing "/", needs it to be a directory.
        if (!pending.isEmpty()) {
            if (!S_ISDIR(st.st_mode))
                return Walk::Missing;
            if (!rootOnly(st)) {
                *where = underDev(done);
                return Walk::Writable;
            }
        }
    }
    *names = done;
    return ::lstat(QFile::encodeName(underDev(done)).constData(), node) == 0 ? Walk::Resolved : Walk::Missing;
}

} // namespace

bool hasControlCharacter(const QString& text)
{
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

TtyTables ttyTables()
{
    std::lock_guard<std::mutex> lock(tablesMutex());
    return tablesInUse();
}

void setTtyTables(const TtyTables& tables)
{
    std::lock_guard<std::mutex> lock(tablesMutex());
    tablesInUse() = tables;
}

bool checkSerialEndpoint(const QString& endpoint, PseudoTerminals pseudoTerminals, SerialEndpointCheck* result)
{
    if (endpoint.isEmpty())
        return refuse(result, "endpoint_empty", "is empty", QStringLiteral("the endpoint"));
    if (hasControlCharacter(endpoint))
        return refuse(result, "endpoint_control_character", "holds a control character", QStringLiteral("the endpoint"));

    // A bare name is what QSerialPort itself would look for under /dev.
    const QString path = endpoint.startsWith(QLatin1Char('/')) ? endpoint : QStringLiteral("/dev/") + endpoint;
    if (path != QLatin1String("/dev") && !path.startsWith(QLatin1String("/dev/")))
        return refuse(result, "endpoint_outside_dev", "is not under /dev", path);

    QStringList names;
    struct stat st {};
    QString where;
    switch (walkUnderDev(path, &names, &st, &where)) {
    case Walk::Resolved:
        break;
    case Walk::Outside:
        return refuse(result, "endpoint_outside_dev", "is not under /dev", path);
    case Walk::Writable:
        return refuse(result, "endpoint_writable_path", "passes through a directory other users can write",
                      QStringLiteral("%1 (%2)").arg(path, where));
    case Walk::Missing:
        return refuse(result, "endpoint_not_found", "does not exist", path);
    case Walk::Loop:
        return refuse(result, "endpoint_not_found", "has too many links", path);
    }
    const QString resolved = underDev(names);
    const QString shown = resolved == path ? path : QStringLiteral("%1 (%2)").arg(path, resolved);

    if (!S_ISCHR(st.st_mode))
        return refuse(result, "endpoint_not_character_device", "is not a character device", shown);
    if (isConsoleName(resolved))
        return refuse(result, "endpoint_console", "is a console", shown);
    const TtyTables tables = ttyTables();
    for (const dev_t console : loadConsoles(tables.consoles)) {
        if (console == st.st_rdev)
            return refuse(result, "endpoint_console", "is a console", shown);
    }

    const unsigned maj = major(st.st_rdev);
    const unsigned min = minor(st.st_rdev);
    const std::vector<TtyDriver> drivers = loadTtyDrivers(tables.drivers);
    const TtyDriver* served = nullptr;
    for (const TtyDriver& d : drivers) {
        if (d.major == maj && min >= d.minorFirst && min <= d.minorLast) {
            served = &d;
            break;
        }
    }
    if (served == nullptr || served->type == QLatin1String("pty:master"))
        return refuse(result, "endpoint_not_terminal", "is not a serial line", shown);
    if (served->type == QLatin1String("console") || served->type.startsWith(QLatin1String("system")))
        return refuse(result, "endpoint_console", "is a console", shown);
    if (served->type == QLatin1String("pty:slave")) {
        if (pseudoTerminals == PseudoTerminals::Refuse)
            return refuse(result, "endpoint_pseudo_terminal", "is a pseudo-terminal", shown);
    } else if (served->type != QLatin1String("serial")) {
        return refuse(result, "endpoint_not_terminal", "is not a serial line", shown);
    }

    if (result) {
        *result = SerialEndpointCheck();
        result->path = resolved;
        result->fileSystem = st.st_dev;
        result->inode = st.st_ino;
        result->device = st.st_rdev;
    }
    return true;
}

bool isCheckedDevice(int fd, const SerialEndpointCheck& checked)
{
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    return std::uint64_t(st.st_dev) == checked.fileSystem && std::uint64_t(st.st_ino) == checked.inode
        && std::uint64_t(st.st_rdev) == checked.device;
}

QString resolveSerialEndpointPath(const QString& endpoint)
{
    // A NUL would end the path early where the system reads it, naming another file.
    if (endpoint.isEmpty() || hasControlCharacter(endpoint))
        return QString();
    const QString path = endpoint.startsWith(QLatin1Char('/')) ? endpoint : QStringLiteral("/dev/") + endpoint;
    char buffer[PATH_MAX];
    if (::realpath(QFile::encodeName(path).constData(), buffer) == nullptr)
        return QString();
    return QFile::decodeName(buffer);
}

} // namespace quarnel::hardware::drivers::serial
