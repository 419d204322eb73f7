#include "core/files/JsonFileReader.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarnel::core::files {

namespace {

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

QString systemError(int errorNumber)
{
    return QString::fromLocal8Bit(std::strerror(errorNumber));
}

const char* kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "directory";
    if (S_ISFIFO(mode))
        return "FIFO";
    if (S_ISCHR(mode))
        return "character device";
    if (S_ISBLK(mode))
        return "block device";
    if (S_ISSOCK(mode))
        return "socket";
    return "special file";
}

// The result of stat or fstat (0 or -1 with errno) for a file that must be regular.
bool isRegularFile(int statResult, const struct stat& info, QString* error)
{
    if (statResult != 0) {
        setError(error, systemError(errno));
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        setError(error, QStringLiteral("not a regular file (%1)").arg(QLatin1String(kindOf(info.st_mode))));
        return false;
    }
    return true;
}

QString tooLarge(qint64 maxBytes)
{
    return QStringLiteral("larger than %1 bytes").arg(maxBytes);
}

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

bool readJsonFileBytes(const QString& path, QByteArray& bytes, QString* error, qint64 maxBytes)
{
    bytes.clear();
    const QByteArray native = QFile::encodeName(path);
    // Looked at before it is opened: opening a FIFO for reading waits for a writer, and opening a
    // terminal or another device can act on it.
    struct stat before {};
    if (!isRegularFile(::stat(native.constData(), &before), before, error))
        return false;
    // Non-blocking and checked again on the descriptor: something swapped in after the look above
    // neither blocks the open nor gets read.
    Descriptor fd(::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        setError(error, systemError(errno));
        return false;
    }
    struct stat opened {};
    if (!isRegularFile(::fstat(fd.get(), &opened), opened, error))
        return false;
    if (opened.st_size > maxBytes) {
        setError(error, tooLarge(maxBytes));
        return false;
    }

    // The size is only a hint (a file may grow while it is read, and some report 0): the bound is
    // enforced on what is actually read.
    QByteArray buffer;
    buffer.resize(qMin<qint64>(qMax<qint64>(opened.st_size, 0), maxBytes) + 1);
    qint64 total = 0;
    for (;;) {
        if (total == buffer.size()) {
            if (total > maxBytes) {
                setError(error, tooLarge(maxBytes));
                return false;
            }
            buffer.resize(qMin<qint64>(buffer.size() * 2 + 4096, maxBytes + 1));
        }
        const ssize_t n = ::read(fd.get(), buffer.data() + total, static_cast<size_t>(buffer.size() - total));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            setError(error, systemError(errno));
            return false;
        }
        if (n == 0)
            break;
        total += n;
    }
    if (total > maxBytes) {
        setError(error, tooLarge(maxBytes));
        return false;
    }
    buffer.truncate(total);
    bytes = std::move(buffer);
    return true;
}

} // namespace quarnel::core::files
