#pragma once

// The loopback port for a server that names its port in a configuration (the daemon, the demo's
// daemon, the REST server started from a file): outside the kernel's ephemeral range and free a
// moment ago, as tests/support/loopback_port.py picks it for every test and tool. A server that
// binds port 0 itself needs none of this.
//
// Another process that names the same port can still take it first: the server then fails with
// "tcp_listen_failed" and its starter picks again (kListenAttempts times at most). Needs the compile
// definition QUARNEL_LOOPBACK_PORT_SCRIPT (the script's path), which every test target has.

#include <QDeadlineTimer>
#include <QString>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quarnel::test {

// Starts of one server, each on a port picked afresh, before a test gives up: a collision is rare,
// two in a row rarer still.
inline constexpr int kListenAttempts = 5;

enum class LoopbackFamily { IPv4, IPv6 };

// 0 when no port could be picked (the reason in `error`).
//
// The picker runs through posix_spawn, not QProcess: Qt 6.4 starts a child with vfork semantics on
// the calling thread's stack and runs code of its own there before the exec, which ThreadSanitizer
// takes for that thread's; a threaded test that had picked a port then reported races on that stack
// that were not there.
inline quint16 pickLoopbackPort(LoopbackFamily family = LoopbackFamily::IPv4, QString* error = nullptr)
{
    constexpr int kTimeoutMs = 20000;
    // This process and its count of picks: two tests picking at once probe different ports, and a
    // test that picks again gets another one.
    static std::atomic<int> picks{0};
    const std::string seed = std::to_string(::getpid());
    const std::string index = std::to_string(picks.fetch_add(1));
    std::vector<const char*> argv{"/usr/bin/python3", QUARNEL_LOOPBACK_PORT_SCRIPT, "--seed", seed.c_str(),
                                  "--index", index.c_str()};
    if (family == LoopbackFamily::IPv6)
        argv.push_back("--ipv6");
    argv.push_back(nullptr);
    const auto fail = [error](const QString& why) {
        if (error)
            *error = QStringLiteral("no loopback port: ") + why;
        return quint16(0);
    };

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return fail(QStringLiteral("no pipe"));
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return fail(QStringLiteral("cannot start /usr/bin/python3"));
    }

    std::string said;
    bool ended = false;
    const QDeadlineTimer deadline(kTimeoutMs);
    while (!deadline.hasExpired()) {
        pollfd readable{out[0], POLLIN, 0};
        if (::poll(&readable, 1, int(std::max<qint64>(1, deadline.remainingTime()))) <= 0)
            continue;
        char buffer[64];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) {
            ended = true;
            break;
        }
        said.append(buffer, std::size_t(n));
    }
    ::close(out[0]);
    // Ended by its pid, whatever it did.
    if (!ended)
        ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);

    bool ok = false;
    const uint port = QString::fromStdString(said).trimmed().toUInt(&ok);
    if (ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok && port > 0 && port <= 65535)
        return quint16(port);
    return fail(ended ? QString::fromStdString(said) : QStringLiteral("the picker did not answer in time"));
}

} // namespace quarnel::test
