#pragma once

#include <QString>

namespace quarnel::hardware::drivers::serial {

// Whether a pseudo-terminal (/dev/pts/N, the virtual serial ports that bridges make) counts as a
// serial line. The device-tree file may name one; an endpoint edited over HTTP may not.
enum class PseudoTerminals { Accept, Refuse };

// Checks that an endpoint names a serial line before anything opens it; the daemon runs as root
// and the endpoint comes from a file or an HTTP body, and opening a device node can have effects
// of its own. Nothing is opened here: the path is resolved and checked with stat alone.
//
// A name without a leading "/" is taken under /dev. The resolved path must be a character device
// under /dev that the kernel's tty drivers serve as a serial line (a pseudo-terminal slave only when
// `pseudoTerminals` accepts it); the system's consoles (/dev/console, /dev/tty, /dev/ptmx, the
// virtual terminals) are refused. Symlinks inside /dev, such as /dev/serial/by-id/..., resolve to
// the line they name.
//
// True with the resolved path, which is the path to open; false with a snake_case code:
// "endpoint_empty", "endpoint_not_found", "endpoint_outside_dev", "endpoint_not_character_device",
// "endpoint_console", "endpoint_not_terminal" or "endpoint_pseudo_terminal", and a sentence naming
// the path in `detail`. Any thread.
bool checkSerialEndpoint(const QString& endpoint, PseudoTerminals pseudoTerminals, QString* resolvedPath,
                         QString* error, QString* detail = nullptr);

} // namespace quarnel::hardware::drivers::serial

namespace quarnel::hardware::drivers::serial {

// The path an endpoint names once symlinks are followed ("/dev/" + name for a bare name); empty
// when it does not exist. Two endpoints with one resolved path are one line. Nothing is opened.
QString resolveSerialEndpointPath(const QString& endpoint);

} // namespace quarnel::hardware::drivers::serial
