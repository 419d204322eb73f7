#pragma once

// A listener and its HTTP server on a loopback port bound in process, and the clients that try it:
// raw bytes, a client that reads nothing, and the listener's own refusals.

#include "api/http/RestApiCors.h"
#include "api/http/RestApiRoutes.h"
#include "api/http/RestApiTcpServer.h"

#include "HttpTestSupport.h"

#include <QHttpServer>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace quarnel::test {

// The listener's time, moved only by the test: what a rule decides at a given time then does not
// hang on how busy the machine is.
struct TestClock {
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);

    api::http::HttpClock clock()
    {
        return [this] { return at; };
    }
    // Lets the listener see what its clients did by now, moves the time on, and lets the listener
    // look at it: its sweep runs at least every 100 ms.
    void advance(int ms)
    {
        pause(150);
        at += std::chrono::milliseconds(ms);
        pause(150);
    }
};

// The listener's end of the TCP connection whose client end is `clientFd`, both in this process;
// -1 while the listener has not accepted it.
inline int listenerEndOf(int clientFd)
{
    const auto address = [](int fd, int (*get)(int, sockaddr*, socklen_t*), sockaddr_in& out) {
        socklen_t size = sizeof out;
        return get(fd, reinterpret_cast<sockaddr*>(&out), &size) == 0 && size == sizeof out && out.sin_family == AF_INET;
    };
    const auto same = [](const sockaddr_in& a, const sockaddr_in& b) {
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    };
    sockaddr_in client{};
    sockaddr_in listener{};
    if (!address(clientFd, ::getsockname, client) || !address(clientFd, ::getpeername, listener))
        return -1;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in local{};
        sockaddr_in peer{};
        if (fd != clientFd && address(fd, ::getsockname, local) && address(fd, ::getpeername, peer) && same(local, listener)
            && same(peer, client))
            return fd;
    }
    return -1;
}

// The client sockets that this process holds for a listener on `port`, as the kernel sees them: its
// descriptors that are TCP sockets connected from that port, whatever the listener counts. Clients
// waiting in the backlog have none yet.
inline int listenerSocketsHeld(quint16 port)
{
    int held = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t size = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || size != sizeof local
            || local.sin_family != AF_INET || ntohs(local.sin_port) != port)
            continue;
        size = sizeof peer;
        // The listening socket itself has no peer.
        held += ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 ? 1 : 0;
    }
    return held;
}

// The listener has read all that the client sent: none of it waits in the client's kernel queue or
// on the listener's end. A connection handles what it reads before it reads on, so all of it has
// been handled too.
inline bool listenerReadAll(int clientFd)
{
    int unacknowledged = 0;
    if (::ioctl(clientFd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0)
        return false;
    const int end = listenerEndOf(clientFd);
    int unread = 0;
    return end >= 0 && ::ioctl(end, FIONREAD, &unread) == 0 && unread == 0;
}

// A QHttpServer behind a listener with the given limits, on a free loopback port.
struct ListenerRig {
    explicit ListenerRig(api::http::RestApiTcpLimits limits, api::http::HttpClock clock = &std::chrono::steady_clock::now)
        : listener(new api::http::RestApiTcpServer(limits, std::move(clock)))
    {
        // The daemon's own: a GET reads, a POST changes, as the routes tell.
        listener->setWeigher(&api::http::weighRequest);
        listening = listener->listen(QHostAddress::LocalHost, 0);
        http.bind(listener);
        http.route(QStringLiteral("/health"), [] { return QHttpServerResponse(QJsonObject{{"ok", true}}); });
    }
    quint16 port() const { return listener->serverPort(); }

    QHttpServer http;
    // Owned by the HTTP server once bound.
    api::http::RestApiTcpServer* listener;
    bool listening = false;
};

// A client that never reads: a plain socket with a small receive buffer, outside the event loop.
class SilentReader {
public:
    // A receive buffer of 0 leaves the kernel's own.
    explicit SilentReader(quint16 port, int receiveBuffer = 64 * 1024)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        const timeval timeout{30, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~SilentReader()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Gone at once, as a client that gives up: the peer sees a reset.
    void reset()
    {
        const linger abortive{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        ::close(m_fd);
        m_fd = -1;
    }
    bool send(const QByteArray& bytes) { return ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size(); }
    // Reads `count` answers with a Content-Length, in reads of at most `readBytes`, pausing now and
    // then when asked; what arrived when they are whole, the peer closes or a read waits 30 s.
    QByteArray readAnswer(int readBytes, bool pause, int count = 1)
    {
        QByteArray wire;
        std::vector<char> buffer(static_cast<std::size_t>(readBytes));
        for (int reads = 0; !holdsAnswers(wire, count); ++reads) {
            const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            wire.append(buffer.data(), n);
            if (pause && reads % 64 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return wire;
    }

    int descriptor() const { return m_fd; }

    bool connected = false;

private:
    int m_fd = -1;
};

inline QByteArray postHead(qint64 bodySize, const QByteArray& path = "/health")
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
           + QByteArray::number(bodySize) + "\r\n\r\n";
}

// A POST of `total` bytes, head and body together.
inline QByteArray postOfTotal(qint64 total, const QByteArray& path = "/health")
{
    qint64 body = total - postHead(0, path).size();
    while (postHead(body, path).size() + body > total)
        --body;
    return postHead(body, path) + QByteArray(body, ' ');
}

// The listener's own answers: the status, {"ok": false, "error": code} and the CORS headers once.
inline void expectRefusal(const HttpReply& reply, int status, const char* error, const std::string& name)
{
    EXPECT_EQ(reply.status, status) << name;
    EXPECT_EQ(QJsonDocument::fromJson(reply.body).object(), (QJsonObject{{"ok", false}, {"error", error}}))
        << name << ": " << reply.body.toStdString();
    for (const auto& [header, value] : api::http::kCorsHeaders) {
        EXPECT_EQ(reply.headerCount(header), 1) << name << ": " << header;
        EXPECT_EQ(reply.header(header).toStdString(), value) << name;
    }
}


// A GET of the path, on its own or `count` times pipelined.
inline QByteArray getOf(const QByteArray& path, int count = 1)
{
    return QByteArray("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").repeated(count);
}

} // namespace quarnel::test
