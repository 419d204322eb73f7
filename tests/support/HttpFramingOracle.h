#pragma once

// Whether the request meter and the HTTP server of Qt agree on where each request of a byte stream
// ends. The same bytes go to both, cut into the same pieces: to the meter, and, up to the first byte
// the meter refuses, to a real QHttpServer on the calling thread through a socket pair. Agreement
// means that Qt serves the requests the meter completed, in order, each with the body length the
// meter counted, and none besides; Qt may stop early only by dropping the connection (it then
// serves nothing more, which passes nothing past the meter either).
//
// Shared by the GoogleTest of the listener and the libFuzzer target, which need the same oracle.

#include "api/http/HttpRequestMeter.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QMetaMethod>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace quarnel::test {

// Piece sizes drawn from a seed: mostly small (where line ends and field names get cut), sometimes
// large; 0 means the whole stream in one piece.
inline std::vector<qsizetype> splitPieces(qsizetype total, std::uint32_t seed)
{
    std::vector<qsizetype> pieces;
    if (seed == 0) {
        pieces.push_back(total);
        return pieces;
    }
    std::uint32_t state = seed;
    for (qsizetype at = 0; at < total;) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const qsizetype piece = std::min<qsizetype>(total - at, (state % 8 == 0) ? 1 + state % 4096 : 1 + state % 9);
        pieces.push_back(piece);
        at += piece;
    }
    return pieces;
}

struct FramingReading {
    // Body length of each complete request, in order.
    std::vector<qint64> bodies;
    // Bytes accepted before the first refused byte (the whole stream when none was refused).
    qsizetype acceptedBytes = 0;
    int refusalStatus = 0;
    QByteArray refusalError;
};

inline FramingReading readWithMeter(const QByteArray& stream, const std::vector<qsizetype>& pieces,
                                    api::http::HttpRequestMeterLimits limits = {})
{
    api::http::HttpRequestMeter meter(limits);
    FramingReading reading;
    qsizetype at = 0;
    for (qsizetype piece : pieces) {
        const qsizetype end = at + piece;
        while (at < end && !meter.refused()) {
            const qint64 before = meter.completedRequests();
            at += meter.feed(stream.constData() + at, end - at);
            if (meter.completedRequests() != before)
                reading.bodies.push_back(meter.lastBodyBytes());
        }
        if (meter.refused())
            break;
    }
    reading.acceptedBytes = at;
    reading.refusalStatus = meter.refusalStatus();
    reading.refusalError = meter.refusalError();
    return reading;
}

class QtHttpFramingOracle {
public:
    QtHttpFramingOracle()
    {
        m_listener.listen(QHostAddress::LocalHost, 0);
        m_http.bind(&m_listener);
        m_http.setMissingHandler([this](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
            m_served.push_back(request.body().size());
            responder.write(QHttpServerResponder::StatusCode::NotFound);
        });
    }
    ~QtHttpFramingOracle()
    {
        // The listener is a member: the HTTP server must not delete it.
        m_listener.setParent(nullptr);
    }

    struct Outcome {
        std::vector<qint64> bodies;
        // Qt stopped reading the connection (a head it refused, an upgrade).
        bool dropped = false;
    };

    Outcome serve(const QByteArray& stream, const std::vector<qsizetype>& pieces, qsizetype length)
    {
        m_served.clear();
        int fds[2];
        Outcome outcome;
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
            qFatal("socketpair failed");
        QPointer<Socket> socket = new Socket(&m_listener);
        socket->setSocketDescriptor(fds[0]);
        m_listener.offer(socket);
        qsizetype at = 0;
        for (qsizetype piece : pieces) {
            piece = std::min(piece, length - at);
            if (piece <= 0)
                break;
            for (qsizetype sent = 0; sent < piece;) {
                const ssize_t n = ::send(fds[1], stream.constData() + at + sent, size_t(piece - sent), MSG_NOSIGNAL);
                if (n > 0)
                    sent += n;
                settle(socket, fds[1]);
                if (n <= 0 && !socket)
                    break;
            }
            at += piece;
            if (!socket || socket->dropped())
                break;
        }
        settle(socket, fds[1]);
        outcome.bodies = m_served;
        outcome.dropped = !socket || socket->dropped();
        ::close(fds[1]);
        if (socket)
            socket->abort();
        if (socket)
            delete socket.data();
        return outcome;
    }

private:
    class Socket : public QTcpSocket {
    public:
        using QTcpSocket::QTcpSocket;
        bool dropped() const { return !isSignalConnected(QMetaMethod::fromSignal(&QIODevice::readyRead)); }
    };
    class Listener : public QTcpServer {
    public:
        void offer(QTcpSocket* socket)
        {
            addPendingConnection(socket);
            Q_EMIT newConnection();
        }

    protected:
        void incomingConnection(qintptr descriptor) override { ::close(int(descriptor)); }
    };

    // Runs the event loop until Qt has read every byte sent so far and served what it could.
    static void settle(const QPointer<Socket>& socket, int peer)
    {
        char sink[4096];
        for (int round = 0; round < 10000; ++round) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            while (::recv(peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {
            }
            if (!socket || socket->dropped())
                return;
            int queued = 0;
            ::ioctl(int(socket->socketDescriptor()), FIONREAD, &queued);
            if (queued == 0 && socket->bytesAvailable() == 0 && round > 0)
                return;
        }
    }

    Listener m_listener;
    QHttpServer m_http;
    std::vector<qint64> m_served;
};

// Empty when the meter and Qt agree on the stream cut into these pieces, else what differs.
inline QString framingDisagreement(QtHttpFramingOracle& oracle, const QByteArray& stream,
                                   const std::vector<qsizetype>& pieces)
{
    const FramingReading meter = readWithMeter(stream, pieces);
    const QtHttpFramingOracle::Outcome qt = oracle.serve(stream, pieces, meter.acceptedBytes);
    auto list = [](const std::vector<qint64>& bodies) {
        QStringList items;
        for (qint64 b : bodies)
            items << QString::number(b);
        return QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');
    };
    const bool prefix = qt.bodies.size() <= meter.bodies.size()
                        && std::equal(qt.bodies.begin(), qt.bodies.end(), meter.bodies.begin());
    if (prefix && (qt.bodies.size() == meter.bodies.size() || qt.dropped))
        return {};
    return QStringLiteral("meter bodies %1 (accepted %2 of %3 bytes, refusal %4 %5), Qt bodies %6%7")
        .arg(list(meter.bodies))
        .arg(meter.acceptedBytes)
        .arg(stream.size())
        .arg(meter.refusalStatus)
        .arg(QString::fromLatin1(meter.refusalError))
        .arg(list(qt.bodies))
        .arg(qt.dropped ? QStringLiteral(", Qt dropped the connection") : QString());
}

} // namespace quarnel::test
