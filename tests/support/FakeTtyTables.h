#pragma once

// The kernel's tty tables as a test wants them, for every endpoint check of the process while the
// object lives: the serial driver's numbers reach up to kFakeSerialMinor (so that a device node
// made with those numbers is a serial line, where no real line exists; the kernel itself serves no
// such line, so opening one fails), and the consoles are the ones named. The real drivers follow,
// pseudo-terminals among them.

#include "hardware/drivers/serial/SerialEndpoint.h"

#include <QFile>
#include <QTemporaryDir>

#include <initializer_list>
#include <utility>

namespace quarnel::test {

class FakeTtyTables {
public:
    static constexpr unsigned kSerialMajor = 4;
    static constexpr unsigned kFakeSerialMinor = 250;
    // The null device's numbers. Listed as a serial line's (nullIsSerialLine), a node made with them
    // passes every check and opens, and then fails to be set up as a terminal: each try to open a line
    // on it shows as an open (support/OpenWatch.h), and the line stays failed.
    static constexpr unsigned kNullMajor = 1;
    static constexpr unsigned kNullMinor = 3;

    // Each console as {major, minor}.
    explicit FakeTtyTables(std::initializer_list<std::pair<unsigned, unsigned>> consoles = {},
                           bool nullIsSerialLine = false)
        : m_saved(hardware::drivers::serial::ttyTables())
    {
        QByteArray drivers = "serial               /dev/ttyS       4 64-255 serial\n";
        if (nullIsSerialLine)
            drivers += "serial               /dev/ttyS       1 3-3 serial\n";
        QFile real(QStringLiteral("/proc/tty/drivers"));
        if (real.open(QIODevice::ReadOnly))
            drivers += real.readAll();
        else
            drivers += "pty_slave            /dev/pts      136 0-1048575 pty:slave\n";
        QByteArray consoleLines;
        for (const auto& [major, minor] : consoles)
            consoleLines += QByteArray("ttyS9                -W- (EC p a)    ") + QByteArray::number(major) + ':'
                + QByteArray::number(minor) + '\n';
        hardware::drivers::serial::TtyTables tables;
        tables.drivers = m_dir.filePath(QStringLiteral("drivers"));
        tables.consoles = m_dir.filePath(QStringLiteral("consoles"));
        m_valid = m_dir.isValid() && write(tables.drivers, drivers) && write(tables.consoles, consoleLines);
        hardware::drivers::serial::setTtyTables(tables);
    }
    ~FakeTtyTables() { hardware::drivers::serial::setTtyTables(m_saved); }
    FakeTtyTables(const FakeTtyTables&) = delete;
    FakeTtyTables& operator=(const FakeTtyTables&) = delete;

    bool valid() const { return m_valid; }

private:
    static bool write(const QString& path, const QByteArray& bytes)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }

    hardware::drivers::serial::TtyTables m_saved;
    QTemporaryDir m_dir;
    bool m_valid = false;
};

} // namespace quarnel::test
