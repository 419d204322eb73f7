#include "core/files/JsonFileWriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QRandomGenerator>

#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarnel::core::files {

QByteArray jsonFileBytes(const QJsonDocument& document)
{
    QByteArray bytes = document.toJson(QJsonDocument::Indented);
    // The writer puts nothing but ASCII outside strings, and in UTF-8 these three bytes encode
    // U+FEFF and nothing else, so each of them is the character inside a key or a value.
    static const QByteArray raw("\xEF\xBB\xBF");
    if (bytes.contains(raw))
        bytes.replace(raw, QByteArrayLiteral("\\ufeff"));
    return bytes;
}

QByteArray jsonText(const QJsonValue& value)
{
    // Qt writes no bare value as a document: it goes in an array, whose brackets are then dropped.
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

namespace {

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd)
        : m_fd(fd)
    {
    }
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Closes it, with the close's own result: on some file systems the last write's failure shows
    // only there.
    int close() { return ::close(std::exchange(m_fd, -1)); }

private:
    void reset()
    {
        if (m_fd >= 0)
            ::close(std::exchange(m_fd, -1));
    }
    int m_fd = -1;
};

QString folderKey(const QString& folder)
{
    return QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
}

// Folders resolved once: a file written directly in one of them is written in the directory that
// was resolved, whatever its path names by then. Entries are never dropped while a save may use
// them: a save holds its own reference.
class ResolvedFolders {
public:
    void set(const QString& key, std::shared_ptr<const Descriptor> folder)
    {
        std::lock_guard lock(m_mutex);
        m_folders.insert(key, std::move(folder));
    }
    std::shared_ptr<const Descriptor> find(const QString& key) const
    {
        std::lock_guard lock(m_mutex);
        return m_folders.value(key);
    }

private:
    mutable std::mutex m_mutex;
    QHash<QString, std::shared_ptr<const Descriptor>> m_folders; // guarded by m_mutex
};

ResolvedFolders& resolvedFolders()
{
    static ResolvedFolders folders;
    return folders;
}

// Where a file goes: the directory it is named in, held open, and its name there.
struct Place {
    std::shared_ptr<const Descriptor> folder;
    QByteArray name;
};

std::shared_ptr<const Descriptor> openFolder(int at, const QByteArray& path)
{
    auto folder = std::make_shared<Descriptor>(::openat(at, path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder->valid() ? folder : nullptr;
}

// The folder of `path`: the one resolved for it, or opened now.
bool placeOf(const QString& path, Place& place)
{
    const QFileInfo info(path);
    place.name = QFile::encodeName(info.fileName());
    place.folder = resolvedFolders().find(folderKey(info.absolutePath()));
    if (!place.folder)
        place.folder = openFolder(AT_FDCWD, QFile::encodeName(info.absolutePath()));
    if (!place.folder)
        return false;
    if (place.name.isEmpty() || place.name == "." || place.name == "..") {
        errno = EISDIR;
        return false;
    }
    return true;
}

// A symbolic link in the file's place is written through, as far as it leads (a dangling one
// makes its target), as Qt's atomic save did: the new file replaces the link's target, the link
// stays.
bool followLinks(Place& place)
{
    for (int hops = 0;; ++hops) {
        QByteArray target(PATH_MAX, Qt::Uninitialized);
        const ssize_t n = ::readlinkat(place.folder->get(), place.name.constData(), target.data(), target.size());
        if (n < 0)
            return errno == EINVAL || errno == ENOENT; // not a link, or nothing there
        if (n == target.size() || hops == 40) {
            errno = n == target.size() ? ENAMETOOLONG : ELOOP;
            return false;
        }
        target.truncate(n);
        const qsizetype slash = target.lastIndexOf('/');
        if (slash >= 0) {
            const QByteArray folder = slash == 0 ? QByteArray("/") : target.left(slash);
            place.folder = openFolder(place.folder->get(), folder);
            if (!place.folder)
                return false;
        }
        place.name = target.mid(slash + 1);
        if (place.name.isEmpty() || place.name == "." || place.name == "..") {
            errno = EISDIR;
            return false;
        }
    }
}

mode_t modeOf(QFileDevice::Permissions permissions)
{
    mode_t mode = 0;
    const std::pair<QFileDevice::Permission, mode_t> bits[] = {
        {QFileDevice::ReadOwner, S_IRUSR},  {QFileDevice::WriteOwner, S_IWUSR}, {QFileDevice::ExeOwner, S_IXUSR},
        {QFileDevice::ReadGroup, S_IRGRP},  {QFileDevice::WriteGroup, S_IWGRP}, {QFileDevice::ExeGroup, S_IXGRP},
        {QFileDevice::ReadOther, S_IROTH},  {QFileDevice::WriteOther, S_IWOTH}, {QFileDevice::ExeOther, S_IXOTH},
    };
    for (const auto& [permission, bit] : bits) {
        if (permissions.testFlag(permission))
            mode |= bit;
    }
    return mode;
}

// Every byte, or false with errno: a write the disk takes only in part is followed by one for the
// rest, which then fails with the cause.
bool writeAll(int fd, const QByteArray& bytes, qint64* written)
{
    *written = 0;
    while (*written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + *written, size_t(bytes.size() - *written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        *written += n;
    }
    return true;
}

// False, with the step that failed on the file and the system's cause: "cannot sync \"/x/y.json\":
// Input/output error" for the step "sync %1".
bool failed(QString* reason, const char* step, const QString& path, int error)
{
    if (reason) {
        const QString what = QString::fromLatin1(step).arg(QLatin1Char('"') + path + QLatin1Char('"'));
        *reason = QStringLiteral("cannot %1: %2").arg(what, qt_error_string(error));
    }
    return false;
}

int syncRetried(int fd)
{
    int result;
    do
        result = ::fsync(fd);
    while (result != 0 && errno == EINTR);
    return result;
}

} // namespace

bool resolveFolderOnce(const QString& folder, int directoryFd, QString* reason)
{
    // A description of its own: the caller's descriptor (a lock's) may be closed, and closing this
    // one must not drop what the caller holds on it.
    auto resolved = openFolder(directoryFd, QByteArrayLiteral("."));
    if (!resolved) {
        if (reason)
            *reason = QStringLiteral("cannot open \"%1\": %2").arg(folder, qt_error_string(errno));
        return false;
    }
    resolvedFolders().set(folderKey(folder), std::move(resolved));
    return true;
}

bool replaceFileAtomically(const QString& path, const QByteArray& bytes, QString* reason,
                           std::optional<QFileDevice::Permissions> permissions)
{
    const auto fail = [&](const char* step, int error) { return failed(reason, step, path, error); };
    Place place;
    if (!placeOf(path, place) || !followLinks(place))
        return fail("open %1 for writing", errno);
    const int folder = place.folder->get();

    struct stat old{};
    mode_t mode = 0666;
    bool keepMode = false;
    if (::fstatat(folder, place.name.constData(), &old, 0) == 0) {
        if (S_ISDIR(old.st_mode))
            return fail("open %1 for writing", EISDIR);
        mode = old.st_mode & 0777;
        keepMode = true;
    } else if (errno != ENOENT) {
        return fail("open %1 for writing", errno);
    }
    if (permissions) {
        mode = modeOf(*permissions);
        keepMode = true;
    }

    // Beside the target, so that the rename stays within one file system and one folder.
    QByteArray temporary;
    Descriptor file;
    for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
        temporary = place.name + '.' + QByteArray::number(QRandomGenerator::global()->generate() % 0x1000000, 16);
        file = Descriptor(::openat(folder, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!file.valid() && errno != EEXIST)
            return fail("open %1 for writing", errno);
    }
    if (!file.valid())
        return fail("open %1 for writing", EEXIST);
    const auto failAndRemove = [&](const char* step, int error) {
        file = Descriptor();
        ::unlinkat(folder, temporary.constData(), 0);
        return fail(step, error);
    };
    // The umask applies only to new files: the one it replaces keeps its mode. A file system that
    // keeps no modes refuses the change, and the file is written with what it gives.
    if (keepMode)
        ::fchmod(file.get(), mode);

    qint64 written = 0;
    if (!writeAll(file.get(), bytes, &written))
        return failAndRemove("write %1", errno);
    // After a failed write-back the kernel may mark the pages clean and report the error once:
    // a sync that fails means the bytes may never reach the disk.
    if (syncRetried(file.get()) != 0)
        return failAndRemove("sync %1", errno);
    if (file.close() != 0)
        return failAndRemove("write %1", errno);
    if (::renameat(folder, temporary.constData(), folder, place.name.constData()) != 0)
        return failAndRemove("commit %1", errno);
    // The new name is on disk only once its folder is: until then a power cut brings the old file
    // back. The file is in place, but the save is not done.
    if (syncRetried(folder) != 0)
        return fail("sync the folder of %1", errno);
    return true;
}

bool appendToFile(const QString& path, const QByteArray& bytes, QString* reason)
{
    const auto fail = [&](const char* step, int error) { return failed(reason, step, path, error); };
    Place place;
    if (!placeOf(path, place))
        return fail("open %1 for writing", errno);
    Descriptor file(::openat(place.folder->get(), place.name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!file.valid())
        return fail("open %1 for writing", errno);
    struct stat before{};
    if (::fstat(file.get(), &before) != 0)
        return fail("open %1 for writing", errno);
    qint64 written = 0;
    if (!writeAll(file.get(), bytes, &written)) {
        const int error = errno;
        // A cut line without its line feed would glue the next one onto it.
        if (written > 0 && S_ISREG(before.st_mode)) {
            [[maybe_unused]] const int cut = ::ftruncate(file.get(), before.st_size);
        }
        return fail("write %1", error);
    }
    return true;
}

} // namespace quarnel::core::files
