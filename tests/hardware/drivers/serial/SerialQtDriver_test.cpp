#include "hardware/drivers/serial/SerialQtDriver.h"

#include "support/DevScratchDir.h"
#include "support/LogRecorder.h"
#include "support/OpenWatch.h"
#include "support/PtyPair.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using quarnel::hardware::drivers::serial::SerialQtDriver;
using quarnel::test::DevScratchDir;
using quarnel::test::LogRecorder;
using quarnel::test::OpenWatch;
using quarnel::test::PtyPair;
using quarnel::test::serveEventsUntil;
using Bytes = std::vector<std::uint8_t>;

// Two Modbus RTU frames of the fixtures: a request and its response.
const Bytes kRequest{0x01, 0x03, 0x00, 0x64, 0x00, 0x0A, 0x84, 0x12};
const Bytes kResponse = [] {
    const QByteArray raw = QByteArray::fromHex("0103142F1E9C01AF2F250113727A25547B29AD99441F3D3757");
    return Bytes(raw.begin(), raw.end());
}();

// What reached the far end once `count` bytes did (fewer when the time is up first), serving this
// thread's event loop meanwhile: the driver writes there.
Bytes readFarEnd(PtyPair& pty, std::size_t count)
{
    Bytes got;
    serveEventsUntil([&] {
        const Bytes more = pty.readAvailable();
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= count;
    });
    return got;
}

TEST(SerialQtDriver, ReadsWhatTheFarEndSendsAndWritesBack)
{
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    LogRecorder log;
    SerialQtDriver driver;
    driver.SetBaudRate(QSerialPort::Baud115200);
    driver.SetDataBits(QSerialPort::Data7);
    driver.SetParity(QSerialPort::EvenParity);
    driver.SetStopBits(QSerialPort::TwoStop);
    driver.SetFlowControl(QSerialPort::NoFlowControl);
    Bytes received;
    int calls = 0;
    driver.SetReadCallback([&](const Bytes& b) {
        ++calls;
        EXPECT_FALSE(b.empty());
        received.insert(received.end(), b.begin(), b.end());
    });
    ASSERT_TRUE(driver.Open(pty.path().toStdString()));
    EXPECT_TRUE(driver.IsOpen());
    EXPECT_EQ(log.count(QStringLiteral("SerialQtDriver: opened port")), 1);
    EXPECT_EQ(driver.port().baudRate(), 115200);
    EXPECT_EQ(driver.port().dataBits(), QSerialPort::Data7);
    EXPECT_EQ(driver.port().parity(), QSerialPort::EvenParity);
    EXPECT_EQ(driver.port().stopBits(), QSerialPort::TwoStop);

    ASSERT_TRUE(pty.write(kResponse));
    ASSERT_TRUE(serveEventsUntil([&] { return received.size() >= kResponse.size(); }));
    EXPECT_EQ(received, kResponse);
    EXPECT_GE(calls, 1);

    EXPECT_TRUE(driver.Write(kRequest));
    EXPECT_EQ(readFarEnd(pty, kRequest.size()), kRequest);

    driver.Close();
    EXPECT_FALSE(driver.IsOpen());
    EXPECT_EQ(log.count(QStringLiteral("SerialQtDriver: closed port")), 1);
    driver.Close(); // a closed port is left alone
    EXPECT_EQ(log.count(QStringLiteral("SerialQtDriver: closed port")), 1);
}

TEST(SerialQtDriver, WritesWithoutBytesSucceedAndClosedPortsRefuseData)
{
    LogRecorder log;
    SerialQtDriver driver;
    const std::uint8_t byte = 1;
    EXPECT_TRUE(driver.Write(nullptr, 4));
    EXPECT_TRUE(driver.Write(&byte, 0));
    EXPECT_TRUE(driver.Write(Bytes{}));
    EXPECT_FALSE(driver.Write(&byte, 1));
    EXPECT_FALSE(driver.Write(Bytes{1, 2}));
    EXPECT_EQ(log.count(QStringLiteral("SerialQtDriver")), 0);
}

TEST(SerialQtDriver, SecondOpenKeepsTheFirstPortAndDestructionCloses)
{
    PtyPair first;
    PtyPair second;
    ASSERT_TRUE(first.valid() && second.valid());
    LogRecorder log;
    {
        SerialQtDriver driver;
        ASSERT_TRUE(driver.Open(first.path().toStdString()));
        const QString name = driver.port().portName();
        EXPECT_TRUE(driver.Open(second.path().toStdString()));
        EXPECT_EQ(driver.port().portName(), name);
        EXPECT_EQ(log.count(QStringLiteral("SerialQtDriver: opened port")), 1);
    }
    EXPECT_EQ(log.count(QStringLiteral("SerialQtDriver: closed port")), 1);
}

TEST(SerialQtDriver, BytesWithoutReadCallbackAreDroppedWithADebugLine)
{
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    LogRecorder log;
    SerialQtDriver driver;
    ASSERT_TRUE(driver.Open(pty.path().toStdString()));
    ASSERT_TRUE(pty.write(kRequest));
    EXPECT_TRUE(serveEventsUntil([&] { return log.count(QStringLiteral("SerialQtDriver: dropped")) > 0; }));
    const auto lines = log.matching(QStringLiteral("SerialQtDriver: dropped"));
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().contains(QStringLiteral("because no read callback is set")));
}

// A closed far end is a hung-up line: QSerialPort 6.4 then reports a read error on every turn of
// the event loop for as long as the port stays open. The driver closes it on the first and reports
// once; the line can be opened again later.
TEST(SerialQtDriver, HungUpLineIsClosedAndReportedOnce)
{
    auto pty = std::make_unique<PtyPair>();
    ASSERT_TRUE(pty->valid());
    LogRecorder log;
    SerialQtDriver driver;
    std::vector<std::string> errors;
    driver.SetErrorCallback([&](const std::string& e) { errors.push_back(e); });
    driver.SetReadCallback([](const Bytes&) {});
    ASSERT_TRUE(driver.Open(pty->path().toStdString()));

    pty->closeFarEnd();
    EXPECT_TRUE(serveEventsUntil([&] { return !errors.empty(); }));
    // Keep serving: a port left open would report again within microseconds.
    serveEventsUntil([] { return false; }, 200);
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(log.count(QStringLiteral("SerialQtDriver error on")), 1);
    EXPECT_EQ(log.count(QStringLiteral("hung up: port closed")), 1);
    EXPECT_FALSE(driver.IsOpen());
    EXPECT_FALSE(driver.Write(kRequest));

    PtyPair again;
    ASSERT_TRUE(again.valid());
    EXPECT_TRUE(driver.Open(again.path().toStdString()));
    EXPECT_TRUE(driver.IsOpen());
}

// The port reports a read that found nothing as a read error, with whatever errno last held for its
// text: on a pseudo-terminal "Inappropriate ioctl for device", left by a serial-only ioctl of the
// port's own open, which is also the text a pulled line gives. An event loop can tell the port that a
// live line is readable when its bytes were taken already; the port then reads nothing, and the line
// must stay open and keep reading and writing. (A hung-up line is closed: the test above.)
TEST(SerialQtDriver, LiveLineStaysOpenAfterAReadThatFoundNothing)
{
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    LogRecorder log;
    SerialQtDriver driver;
    std::vector<std::string> errors;
    Bytes received;
    driver.SetErrorCallback([&](const std::string& e) { errors.push_back(e); });
    driver.SetReadCallback([&](const Bytes& b) { received.insert(received.end(), b.begin(), b.end()); });
    ASSERT_TRUE(driver.Open(pty.path().toStdString()));
    auto* const readNotifier = driver.port().findChild<QSocketNotifier*>();
    ASSERT_NE(readNotifier, nullptr);

    // What the event loop does when the line is readable, with nothing to read.
    errno = ENOTTY;
    QEvent readable(QEvent::SockAct);
    QCoreApplication::sendEvent(readNotifier, &readable);
    ASSERT_EQ(errors.size(), 1u) << "the port reported no error; the case shows nothing";
    EXPECT_NE(errors.front().find("Inappropriate ioctl for device"), std::string::npos) << errors.front();
    EXPECT_TRUE(driver.IsOpen());
    EXPECT_EQ(log.count(QStringLiteral("port kept open")), 1);

    ASSERT_TRUE(pty.write(kResponse));
    ASSERT_TRUE(serveEventsUntil([&] { return received.size() >= kResponse.size(); }));
    EXPECT_EQ(received, kResponse);
    EXPECT_TRUE(driver.Write(kRequest));
    EXPECT_EQ(readFarEnd(pty, kRequest.size()), kRequest);
    EXPECT_EQ(errors.size(), 1u);
}

TEST(SerialQtDriver, RefusedEndpointsAreNeverOpened)
{
    // /dev/shm is a place under /dev where a test may put a regular file and a symlink.
    if (!QDir(QStringLiteral("/dev/shm")).exists())
        GTEST_SKIP() << "no /dev/shm";
    const QString stamp = QString::number(::getpid());
    const QString insideDev = QStringLiteral("/dev/shm/quarnel-serial-%1.txt").arg(stamp);
    const QString outsideDev = QDir::temp().filePath(QStringLiteral("quarnel-serial-%1.txt").arg(stamp));
    const QString link = QStringLiteral("/dev/shm/quarnel-serial-%1.lnk").arg(stamp);
    for (const QString& p : {insideDev, outsideDev}) {
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not a serial line");
    }
    QFile::remove(link);
    ASSERT_TRUE(QFile::link(outsideDev, link));

    // A pseudo-terminal is refused to a driver told so (an endpoint admitted over HTTP), by its
    // own name and through a link.
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    DevScratchDir dev;
    const QString toPty = dev.valid() ? dev.link("to-pty", pty.path()) : pty.path();

    using quarnel::hardware::drivers::serial::PseudoTerminals;
    struct Case {
        QString endpoint;
        QString watched;
        PseudoTerminals pts = PseudoTerminals::Accept;
    };
    const std::vector<Case> cases{
        {insideDev, insideDev},                                        // regular file under /dev
        {outsideDev, outsideDev},                                      // regular file elsewhere
        {link, outsideDev},                                            // symlink leaving /dev
        {QStringLiteral("shm/quarnel-serial-%1.txt").arg(stamp), insideDev}, // bare name under /dev
        {pty.path(), pty.path(), PseudoTerminals::Refuse},
        {toPty, pty.path(), PseudoTerminals::Refuse},
    };
    LogRecorder log;
    for (const Case& c : cases) {
        OpenWatch watch(c.watched);
        ASSERT_TRUE(watch.ok());
        SerialQtDriver driver;
        driver.SetPseudoTerminals(c.pts);
        std::vector<std::string> errors;
        driver.SetErrorCallback([&](const std::string& e) { errors.push_back(e); });
        EXPECT_FALSE(driver.Open(c.endpoint.toStdString())) << c.endpoint.toStdString();
        EXPECT_FALSE(watch.opened()) << c.endpoint.toStdString() << " was opened";
        EXPECT_EQ(errors.size(), 1u) << c.endpoint.toStdString();
        EXPECT_FALSE(driver.IsOpen());
    }
    EXPECT_EQ(log.count(QStringLiteral("is a pseudo-terminal")), 2) << "the warning says why";

    // The same pseudo-terminal opens for a driver that accepts one, and the watch sees that.
    OpenWatch watch(pty.path());
    ASSERT_TRUE(watch.ok());
    SerialQtDriver accepting;
    EXPECT_TRUE(accepting.Open(toPty.toStdString()));
    EXPECT_TRUE(watch.opened());
    EXPECT_EQ(accepting.port().portName(), pty.path().mid(5)) << "opened by its resolved path";
    EXPECT_EQ(log.count(QStringLiteral("SerialQtDriver: refused endpoint")), int(cases.size()));
    QFile::remove(link);
    QFile::remove(insideDev);
    QFile::remove(outsideDev);
}

} // namespace
