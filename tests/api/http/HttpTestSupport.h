#pragma once

// A real HTTP client and child processes with a deadline, for the tests of the REST API. The server
// under test runs on the test's own thread, so every wait below runs an event loop until its signal
// or its deadline.

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPair>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

namespace quarnel::test {

// Runs the event loop until `done` holds or the time is over; returns `done()`.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // Wakes the loop at least this often, and at once on any event.
    QTimer tick;
    tick.start(5);
    while (!done() && clock.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}

// Lets the server and its clients move for a while.
inline void pause(int ms)
{
    waitUntil([] { return false; }, ms);
}

struct HttpReply {
    // 0 when no answer came (the transport error is in `error`).
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QString error;

    int headerCount(const QByteArray& name) const
    {
        int n = 0;
        for (const auto& header : headers)
            n += header.first.compare(name, Qt::CaseInsensitive) == 0 ? 1 : 0;
        return n;
    }
    QByteArray header(const QByteArray& name) const
    {
        for (const auto& header : headers) {
            if (header.first.compare(name, Qt::CaseInsensitive) == 0)
                return header.second;
        }
        return {};
    }
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// One QNetworkAccessManager that never goes through a proxy.
class HttpClient {
public:
    HttpClient() { m_manager.setProxy(QNetworkProxy::NoProxy); }

    HttpReply send(const QByteArray& method, const QUrl& url, const QByteArray& body = {},
                   const QList<QPair<QByteArray, QByteArray>>& headers = {}, int timeoutMs = 5000)
    {
        QNetworkRequest request(url);
        for (const auto& [name, value] : headers)
            request.setRawHeader(name, value);
        if (!body.isEmpty() && !request.hasRawHeader("Content-Type"))
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        std::unique_ptr<QNetworkReply> reply(m_manager.sendCustomRequest(request, method, body));
        waitUntil([&] { return reply->isFinished(); }, timeoutMs);
        HttpReply result;
        if (!reply->isFinished()) {
            reply->abort();
            result.error = QStringLiteral("no answer within %1 ms").arg(timeoutMs);
            return result;
        }
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        result.headers = reply->rawHeaderPairs();
        result.body = reply->readAll();
        if (reply->error() != QNetworkReply::NoError && result.status == 0)
            result.error = reply->errorString();
        return result;
    }

private:
    QNetworkAccessManager m_manager;
};

// Child processes of one test, each ended by its pid when the test ends, whatever its outcome.
class ChildProcesses {
public:
    ~ChildProcesses()
    {
        for (auto& process : m_processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    // Runs a program to its end (or its deadline) with the event loop turning, so that a server
    // on this thread can answer it. Returns standard output; `exitCode` is -1 on a timeout.
    QByteArray run(const QString& program, const QStringList& arguments, int timeoutMs, int* exitCode = nullptr)
    {
        auto& process = m_processes.emplace_back(std::make_unique<QProcess>());
        process->start(program, arguments);
        waitUntil([&] { return process->state() == QProcess::NotRunning; }, timeoutMs);
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
            if (exitCode)
                *exitCode = -1;
        } else if (exitCode) {
            *exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
        }
        return process->readAllStandardOutput();
    }

private:
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

// Raw bytes over one TCP connection, for what an HTTP client library would not send or would
// hide: partial requests, exact header counts on the wire.
class RawConnection {
public:
    bool open(quint16 port, int timeoutMs = 2000)
    {
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        return waitUntil([&] { return m_socket.state() == QAbstractSocket::ConnectedState; }, timeoutMs);
    }
    void send(const QByteArray& bytes)
    {
        m_socket.write(bytes);
        waitUntil([&] { return m_socket.bytesToWrite() == 0 || m_socket.state() != QAbstractSocket::ConnectedState; }, 2000);
    }
    // Everything received until `done` holds on it, the peer closes or the time is over.
    QByteArray receive(const std::function<bool(const QByteArray&)>& done, int timeoutMs)
    {
        waitUntil([&] {
            m_received += m_socket.readAll();
            return done(m_received) || m_socket.state() != QAbstractSocket::ConnectedState;
        }, timeoutMs);
        m_received += m_socket.readAll();
        return m_received;
    }
    bool closedByPeer(int timeoutMs)
    {
        return waitUntil([&] {
            m_received += m_socket.readAll();
            return m_socket.state() == QAbstractSocket::UnconnectedState;
        }, timeoutMs);
    }
    QTcpSocket& socket() { return m_socket; }

private:
    QTcpSocket m_socket;
    QByteArray m_received;
};

} // namespace quarnel::test

namespace quarnel::test {

// Whether something accepts TCP connections on the loopback port.
inline bool acceptsConnections(quint16 port, int timeoutMs = 2000)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState || socket.state() == QAbstractSocket::UnconnectedState; },
              timeoutMs);
    return socket.state() == QAbstractSocket::ConnectedState;
}

} // namespace quarnel::test

namespace quarnel::test {

// Splits one HTTP/1.1 answer as it came over the wire (status line, headers, body) into a reply;
// status 0 when there is no complete head.
inline HttpReply parseRawAnswer(const QByteArray& wire)
{
    HttpReply reply;
    const qsizetype headEnd = wire.indexOf("\r\n\r\n");
    if (headEnd < 0 || !wire.startsWith("HTTP/1.1 "))
        return reply;
    const QList<QByteArray> lines = wire.left(headEnd).split('\n');
    reply.status = lines.first().mid(9, 3).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            reply.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    reply.body = wire.mid(headEnd + 4);
    const QByteArray length = reply.header("Content-Length");
    if (!length.isEmpty())
        reply.body.truncate(length.toLongLong());
    return reply;
}

// The whole answers on the wire, in order.
inline std::vector<HttpReply> answersIn(const QByteArray& wire)
{
    std::vector<HttpReply> answers;
    qsizetype at = 0;
    while (true) {
        const qsizetype headEnd = wire.indexOf("\r\n\r\n", at);
        if (headEnd < 0)
            break;
        const HttpReply reply = parseRawAnswer(wire.mid(at));
        const qsizetype end = headEnd + 4 + reply.header("Content-Length").toLongLong();
        if (end > wire.size())
            break;
        answers.push_back(reply);
        at = end;
    }
    return answers;
}

// True once `wire` holds `count` whole answers with Content-Length bodies.
inline bool holdsAnswers(const QByteArray& wire, int count)
{
    qsizetype at = 0;
    for (int n = 0; n < count; ++n) {
        const qsizetype headEnd = wire.indexOf("\r\n\r\n", at);
        if (headEnd < 0)
            return false;
        const HttpReply head = parseRawAnswer(wire.mid(at, headEnd + 4 - at));
        at = headEnd + 4 + head.header("Content-Length").toLongLong();
        if (at > wire.size())
            return false;
    }
    return true;
}

} // namespace quarnel::test
