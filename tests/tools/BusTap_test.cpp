// The bus tap seen from the daemon's side of the line: its terminal carries the pymodbus master's
// requests and the slave's responses in order, whole, with valid CRCs and the values the test set in
// the slave; a pulled line hangs the reader up and comes back under the same name; noise lands
// between frames; the upper-bound mode repeats one captured exchange at the rate asked for. The
// frames are cut and decoded with the plug-in's own codec, which the data-path suites test apart.

#include "plugins/protocols/modbus_rtu/codec/ModbusRtuCodec.h"
#include "plugins/protocols/modbus_rtu/framer/ModbusRtuFraming.h"
#include "support/BusTap.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

using quarnel::test::BusTap;
namespace rtu = quarnel::message_bus::pipeline::protocol;

// The daemon's end of the line, opened as a serial reader would open it.
class SnifferPort {
public:
    explicit SnifferPort(const QString& path)
    {
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_fd >= 0) {
            termios t{};
            ::tcgetattr(m_fd, &t);
            ::cfmakeraw(&t);
            ::tcsetattr(m_fd, TCSANOW, &t);
        }
    }
    ~SnifferPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SnifferPort(const SnifferPort&) = delete;
    SnifferPort& operator=(const SnifferPort&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    bool hungUp() const { return m_hungUp; }
    const QByteArray& bytes() const { return m_bytes; }

    // Reads until `done` holds for what was read, the deadline passes or the line hangs up.
    template <typename Pred>
    bool readUntil(int timeoutMs, Pred done)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!done(m_bytes)) {
            if (deadline.hasExpired() || m_hungUp)
                return false;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, int(std::min<qint64>(100, deadline.remainingTime()))) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n > 0)
                m_bytes.append(buf, n);
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                m_hungUp = true;
        }
        return true;
    }

private:
    int m_fd = -1;
    bool m_hungUp = false;
    QByteArray m_bytes;
};

struct Frame {
    QByteArray bytes;
    rtu::ModbusRtuPdu pdu;
};

struct Cut {
    std::vector<Frame> frames;
    int noiseBytes = 0;
    int tail = 0; // bytes at the end that do not make a whole frame yet
};

// Cuts a byte stream into frames the way the daemon's framer sees them: a frame is only taken when
// its CRC holds; a byte that starts no frame is noise.
Cut cut(const QByteArray& stream)
{
    namespace framing = rtu::modbusrtu;
    Cut c;
    const auto* p = reinterpret_cast<const std::uint8_t*>(stream.constData());
    std::size_t at = 0;
    const std::size_t n = std::size_t(stream.size());
    while (at < n) {
        const framing::AduScan scan = framing::scanAduFront(p + at, n - at, 256);
        if (scan.front == framing::AduFront::Incomplete)
            break;
        if (scan.front == framing::AduFront::Frame
            && (scan.crcChecked || framing::crcOk(p + at, scan.length))) {
            Frame f;
            f.bytes = stream.mid(qsizetype(at), qsizetype(scan.length));
            QString err;
            if (rtu::decodeModbusRtu(quarnel::core::models::BusDirection::Upstream, p + at, scan.length, f.pdu, &err))
                c.frames.push_back(f);
            at += scan.length;
            continue;
        }
        ++c.noiseBytes;
        ++at;
    }
    c.tail = int(n - at);
    return c;
}

const rtu::ReadHoldingRegistersRequest* asRequest(const Frame& f)
{
    return std::get_if<rtu::ReadHoldingRegistersRequest>(&f.pdu);
}

const rtu::ReadHoldingRegistersResponse* asResponse(const Frame& f)
{
    return std::get_if<rtu::ReadHoldingRegistersResponse>(&f.pdu);
}

int countResponsesWith(const QByteArray& stream, const QVector<std::uint16_t>& values)
{
    int n = 0;
    for (const Frame& f : cut(stream).frames) {
        const auto* r = asResponse(f);
        if (r && r->registers == values)
            ++n;
    }
    return n;
}

TEST(BusTap, SnifferSeesTheConversationInOrderWithTheSlavesValues)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    BusTap tap;
    BusTap::Options o;
    o.frameLog = dir.filePath(QStringLiteral("frames.log"));
    QString error;
    ASSERT_TRUE(tap.start(o, &error)) << error.toStdString();
    SnifferPort port(tap.daemonPath());
    ASSERT_TRUE(port.isOpen());

    const QVector<std::uint16_t> set{1111, 2222, 3333, 65535};
    ASSERT_TRUE(tap.setRegisters(1, 100, {1111, 2222, 3333, 65535}));
    ASSERT_TRUE(port.readUntil(10000, [&](const QByteArray& b) { return countResponsesWith(b, set) >= 10; }))
        << port.bytes().size() << " bytes read";

    // The terminal is read to its end while the tap stops: a reader that paused would let the
    // terminal fill up and the tap drop what it could not write. The tap's end hangs the line up.
    const QList<qint64> pair = tap.childPids();
    EXPECT_EQ(pair.size(), 2) << "a pymodbus master and slave";
    std::thread reader([&] { port.readUntil(30000, [](const QByteArray&) { return false; }); });
    BusTap::Stats final;
    EXPECT_TRUE(tap.stop(&final));
    reader.join();
    EXPECT_TRUE(port.hungUp());
    for (qint64 pid : pair)
        EXPECT_TRUE(BusTap::processGone(pid)) << "child " << pid << " outlived the tap";

    const Cut c = cut(port.bytes());
    EXPECT_EQ(c.noiseBytes, 0);
    EXPECT_EQ(c.tail, 0);
    ASSERT_GE(c.frames.size(), 20u);
    // Request, response, request, ...: a master polling one slave, as the line carried it.
    bool sawSet = false;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
        const Frame& f = c.frames[i];
        if (i % 2 == 0) {
            const auto* q = asRequest(f);
            ASSERT_NE(q, nullptr) << "frame " << i << " " << f.bytes.toHex().constData();
            EXPECT_EQ(q->unitId, 1);
            EXPECT_EQ(q->startAddress, 100);
            EXPECT_EQ(q->quantity, 4);
            EXPECT_EQ(f.bytes.size(), 8);
        } else {
            const auto* r = asResponse(f);
            ASSERT_NE(r, nullptr) << "frame " << i << " " << f.bytes.toHex().constData();
            EXPECT_EQ(r->unitId, 1);
            // Each register holds its own address until the set, the values set from then on.
            if (r->registers == set) {
                sawSet = true;
            } else {
                EXPECT_FALSE(sawSet) << "old values after the new ones in frame " << i;
                EXPECT_EQ(r->registers, (QVector<std::uint16_t>{100, 101, 102, 103}));
            }
        }
    }

    // What the terminal gave is exactly what the tap says it sent, chunk by chunk. The tap writes a
    // chunk's log line after the chunk, so the log is read whole only once the tap has ended.
    QFile log(o.frameLog);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    QByteArray logged;
    QByteArray tags;
    const QByteArray logText = log.readAll();
    for (const QByteArray& line : logText.split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() != 3)
            continue;
        logged += QByteArray::fromHex(parts[2]);
        tags += parts[1];
    }
    EXPECT_EQ(logged, port.bytes());
    EXPECT_TRUE(tags.startsWith("msmsms")) << tags.left(12).constData();

    EXPECT_GE(final.ok, 10);
    EXPECT_EQ(final.errors, 0);
    EXPECT_EQ(final.droppedBytes, 0);
    // Every frame that crossed the line reached the daemon's terminal: one log line per frame.
    EXPECT_EQ(final.lineFrames, logText.count('\n'));
    EXPECT_EQ(final.lineFrames, final.sent + final.ok);
}

TEST(BusTap, UnplugHangsUpTheReaderAndReplugComesBackUnderTheSameName)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    BusTap tap;
    BusTap::Options o;
    o.link = dir.filePath(QStringLiteral("line0"));
    QString error;
    ASSERT_TRUE(tap.start(o, &error)) << error.toStdString();
    EXPECT_EQ(QFileInfo(o.link).canonicalFilePath(), tap.daemonPath());
    const QString before = tap.daemonPath();

    const auto twoResponses = [](const QByteArray& b) {
        int n = 0;
        for (const Frame& f : cut(b).frames)
            n += asResponse(f) ? 1 : 0;
        return n >= 2;
    };
    {
        SnifferPort port(o.link);
        ASSERT_TRUE(port.isOpen());
        ASSERT_TRUE(port.readUntil(5000, twoResponses));
        ASSERT_TRUE(tap.unplug());
        // The reader's line ends, as with a USB adapter pulled out, and the name is gone.
        port.readUntil(5000, [](const QByteArray&) { return false; });
        EXPECT_TRUE(port.hungUp());
        EXPECT_FALSE(QFileInfo(o.link).isSymLink());
    }

    ASSERT_TRUE(tap.replug());
    EXPECT_TRUE(QFileInfo(o.link).isSymLink());
    EXPECT_EQ(QFileInfo(o.link).canonicalFilePath(), tap.daemonPath());
    SnifferPort again(o.link);
    ASSERT_TRUE(again.isOpen());
    EXPECT_TRUE(again.readUntil(5000, twoResponses)) << "no traffic after replug on " << tap.daemonPath().toStdString()
                                                     << " (was " << before.toStdString() << ")";
    EXPECT_TRUE(tap.stop());
    EXPECT_FALSE(QFileInfo(o.link).isSymLink()) << "the tap removes its link when it ends";
}

TEST(BusTap, NoiseLandsBetweenFrames)
{
    BusTap tap;
    QString error;
    ASSERT_TRUE(tap.start(BusTap::Options{}, &error)) << error.toStdString();
    SnifferPort port(tap.daemonPath());
    ASSERT_TRUE(port.isOpen());
    const QByteArray noise = QByteArray::fromHex("deadbeef00ff");
    ASSERT_TRUE(tap.noise(noise));
    ASSERT_TRUE(port.readUntil(5000, [&](const QByteArray& b) {
        const qsizetype at = b.indexOf(noise);
        return at >= 0 && b.size() >= at + noise.size() + 8;
    }));
    const qsizetype at = port.bytes().indexOf(noise);
    const Cut head = cut(port.bytes().left(at));
    EXPECT_EQ(head.noiseBytes, 0);
    EXPECT_EQ(head.tail, 0) << "the noise split a frame";
    const Cut rest = cut(port.bytes().mid(at + noise.size()));
    ASSERT_FALSE(rest.frames.empty());
    EXPECT_NE(asRequest(rest.frames.front()), nullptr);
    EXPECT_EQ(rest.noiseBytes, 0);
    BusTap::Stats final;
    EXPECT_TRUE(tap.stop(&final));
    EXPECT_EQ(final.noiseBytes, noise.size());
}

TEST(BusTap, KilledTapTakesItsPymodbusPairAlong)
{
    BusTap tap;
    QString error;
    ASSERT_TRUE(tap.start(BusTap::Options{}, &error)) << error.toStdString();
    const QList<qint64> pair = tap.childPids();
    ASSERT_EQ(pair.size(), 2);
    tap.kill();
    EXPECT_TRUE(quarnel::test::waitUntil(
        [&] { return BusTap::processGone(pair[0]) && BusTap::processGone(pair[1]); }, 5000));
}

TEST(BusTap, ReplayModeRepeatsTheCapturedExchangeAtTheRate)
{
    BusTap tap;
    BusTap::Options o;
    o.replayRate = 1000;
    QString error;
    ASSERT_TRUE(tap.start(o, &error)) << error.toStdString();
    SnifferPort port(tap.daemonPath());
    ASSERT_TRUE(port.isOpen());
    // 200 pairs take a fifth of a second at this rate; allow a slow machine ten times that.
    ASSERT_TRUE(port.readUntil(5000, [](const QByteArray& b) { return cut(b).frames.size() >= 400; }));
    const Cut c = cut(port.bytes());
    EXPECT_EQ(c.noiseBytes, 0);
    for (std::size_t i = 2; i < c.frames.size(); ++i)
        EXPECT_EQ(c.frames[i].bytes, c.frames[i % 2].bytes) << "frame " << i;
    BusTap::Stats final;
    EXPECT_TRUE(tap.stop(&final));
    EXPECT_GE(final.replayFrames, 400);
}

} // namespace
