#pragma once

#include <QString>

#include <cstdint>

namespace quarnel::hardware::drivers::serial {

// Whether a pseudo-terminal (/dev/pts/N, the virtual serial ports that bridges make) counts as a
// serial line. An endpoint its owner wrote into the device-tree file may name one; an endpoint
// admitted over HTTP may not, at the edit and at every open after it.
enum class PseudoTerminals { Accept, Refuse };

// Where the check reads the kernel's tables: which tty driver serves a device number, and which
// devices are the system's consoles.
struct TtyTables {
    QString drivers = QStringLiteral("/proc/tty/drivers");
    QString consoles = QStringLiteral("/proc/consoles");
};

// The tables every check of the process reads; the kernel's unless replaced. Tests replace them
// with files of their own, to have a serial line or a console where the machine has none. Any
// thread.
TtyTables ttyTables();
void setTtyTables(const TtyTables& tables);

// What one check found. On success `path` and the three numbers name the device node that was
// checked; on refusal `code` is a snake_case code, `reason` the short reason ("does not exist", "is
// a pseudo-terminal", "is a console", "is not under /dev", ...) and `detail` a sentence naming
// the path.
struct SerialEndpointCheck {
    QString path;                // resolved: no symbolic link left; the path to open
    std::uint64_t fileSystem = 0; // st_dev of the node
    std::uint64_t inode = 0;      // st_ino of the node
    std::uint64_t device = 0;     // st_rdev: the line's device number
    QString code;
    QString reason;
    QString detail;
};

// Checks that an endpoint names a serial line before anything opens it. The daemon runs as root,
// the endpoint comes from a file or an HTTP body, and opening a device node has effects of its
// own. Nothing is opened here: the path is walked with lstat, one name at a time.
//
// The text must hold no control character (a NUL would cut the path short where the system reads
// it). A name without a leading "/" is taken under /dev. The path must lie under /dev, and so must
// every step of its resolution: each symbolic link is followed by hand and refused when it leads
// outside /dev, and every directory passed through must be root's and writable by nobody else
// (/dev/shm and /dev/mqueue are open to every user, so a link there could be re-pointed at will).
// /dev/serial/by-id/... and /dev/pts/N pass that rule. The node reached must be a character device
// that the kernel's tty drivers serve as a serial line (a pseudo-terminal slave only when
// `pseudoTerminals` accepts it) and that is none of the system's consoles: /dev/console, /dev/tty,
// /dev/ptmx, the virtual terminals, and every device that the consoles table lists, whatever name
// it is reached by.
//
// Since no user but root can change a name along the resolved path, that path goes on naming the
// checked node; a caller that opens it still compares what it opened (isCheckedDevice).
//
// True when accepted; `result` (optional) is filled either way. Any thread.
bool checkSerialEndpoint(const QString& endpoint, PseudoTerminals pseudoTerminals, SerialEndpointCheck* result);

// Whether a text holds a control character (NUL, line breaks, escapes: Unicode category Cc).
bool hasControlCharacter(const QString& text);

// Whether an open descriptor is the device node that the check accepted (same node, same device
// number).
bool isCheckedDevice(int fd, const SerialEndpointCheck& checked);

// The path an endpoint names once symlinks are followed ("/dev/" + name for a bare name); empty
// when it does not exist. Two endpoints with one resolved path are one line. Nothing is opened.
QString resolveSerialEndpointPath(const QString& endpoint);

} // namespace quarnel::hardware::drivers::serial
