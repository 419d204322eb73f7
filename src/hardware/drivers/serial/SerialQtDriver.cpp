#include "hardware/drivers/serial/SerialQtDriver.h"

#include "core/logging/LineBudget.h"

#include <QDebug>
#include <QMetaObject>
#include <QThread>

#include <poll.h>

#include <algorithm>
#include <utility>

namespace quarnel::hardware::drivers::serial {

namespace {

// A node edit that names its line opens the line again, so a line that fails to open fails again on
// each edit, at the rate of a client's requests.
core::logging::LineBudget& failedOpens()
{
    static core::logging::LineBudget budget(QStringLiteral("SerialQtDriver: refused endpoint, failed to open port"),
                                            core::logging::kSerialOpenBurst);
    return budget;
}

} // namespace

SerialQtDriver::SerialQtDriver(QObject* parent)
    : QObject(parent)
    , m_port(this)
{
    connect(&m_port, &QSerialPort::readyRead, this, &SerialQtDriver::handleReadyRead);
    connect(&m_port, &QSerialPort::errorOccurred, this, &SerialQtDriver::handleError);
}

SerialQtDriver::~SerialQtDriver()
{
    Close();
    m_port.disconnect(this);
}

bool SerialQtDriver::Open(const std::string& endpoint)
{
    const QString name = QString::fromStdString(endpoint);
    if (isOwnerThread())
        return openOnOwnerThread(name);
    return runOnOwnerThread([this, name] { return openOnOwnerThread(name); }, false);
}

void SerialQtDriver::Close()
{
    if (isOwnerThread()) {
        closeOnOwnerThread();
        return;
    }
    runOnOwnerThread(
        [this] {
            closeOnOwnerThread();
            return true;
        },
        false);
}

bool SerialQtDriver::Write(const std::vector<std::uint8_t>& data)
{
    return Write(data.data(), data.size());
}

bool SerialQtDriver::Write(const std::uint8_t* data, std::size_t length)
{
    if (data == nullptr || length == 0)
        return true;
    if (isOwnerThread())
        return writeOnOwnerThread(QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(length)));
    // The bytes cross as a copy the task owns: an abandoned caller returns, and its buffer may go,
    // before the task is destroyed.
    QByteArray copy(reinterpret_cast<const char*>(data), qsizetype(length));
    return runOnOwnerThread([this, copy = std::move(copy)] { return writeOnOwnerThread(copy); }, true);
}

void SerialQtDriver::SetReadCallback(ReadCallback callback)
{
    m_readCallback = std::move(callback);
}

void SerialQtDriver::SetErrorCallback(ErrorCallback callback)
{
    m_errorCallback = std::move(callback);
}

bool SerialQtDriver::IsOpen() const
{
    std::lock_guard<std::mutex> lock(m_handOverMutex);
    return m_open;
}

std::size_t SerialQtDriver::pendingHandOvers() const
{
    std::lock_guard<std::mutex> lock(m_handOverMutex);
    return m_pending.size();
}

void SerialQtDriver::SetBaudRate(QSerialPort::BaudRate baudRate)
{
    m_port.setBaudRate(baudRate, QSerialPort::AllDirections);
}

void SerialQtDriver::SetDataBits(QSerialPort::DataBits dataBits)
{
    m_port.setDataBits(dataBits);
}

void SerialQtDriver::SetParity(QSerialPort::Parity parity)
{
    m_port.setParity(parity);
}

void SerialQtDriver::SetStopBits(QSerialPort::StopBits stopBits)
{
    m_port.setStopBits(stopBits);
}

void SerialQtDriver::SetFlowControl(QSerialPort::FlowControl flowControl)
{
    m_port.setFlowControl(flowControl);
}

void SerialQtDriver::SetPseudoTerminals(PseudoTerminals pseudoTerminals)
{
    m_pseudoTerminals = pseudoTerminals;
}

bool SerialQtDriver::openOnOwnerThread(const QString& endpoint)
{
    if (m_port.isOpen())
        return true;

    // QSerialPort opens a path read-write before it finds out whether it is a terminal, and looks
    // for a bare name under /dev: only a checked serial line is handed to it, by its resolved path.
    // The check runs at every open, so a name re-pointed since an earlier open is judged afresh.
    // No name on the resolved path can change but by root, and still the node opened must be the
    // node checked: QSerialPort opens by name, so that comparison is the last word on what it got.
    SerialEndpointCheck checked;
    if (checkSerialEndpoint(endpoint, m_pseudoTerminals, &checked)) {
        m_port.setPortName(checked.path);
        if (!m_port.open(QIODevice::ReadWrite)) {
            const QString error = m_port.errorString();
            if (m_errorCallback)
                m_errorCallback(error.toStdString());
            if (failedOpens().take())
                qWarning() << "SerialQtDriver: failed to open port" << m_port.portName() << ":" << error;
            return false;
        }
        if (isCheckedDevice(int(m_port.handle()), checked)) {
            {
                std::lock_guard<std::mutex> lock(m_handOverMutex);
                m_open = true;
            }
            qDebug() << "SerialQtDriver: opened port" << m_port.portName();
            return true;
        }
        m_port.close();
        checked.detail = QStringLiteral("%1 is no longer the device that was checked").arg(checked.path);
    }
    const QString text = QStringLiteral("SerialQtDriver: refused endpoint %1: %2").arg(endpoint, checked.detail);
    if (m_errorCallback)
        m_errorCallback(text.toStdString());
    if (failedOpens().take())
        qWarning() << "SerialQtDriver: refused endpoint" << endpoint << ":" << checked.detail;
    return false;
}

void SerialQtDriver::closeOnOwnerThread()
{
    abandonHandOvers();
    if (!m_port.isOpen())
        return;
    const QString name = m_port.portName();
    m_port.close();
    qDebug() << "SerialQtDriver: closed port" << name;
}

bool SerialQtDriver::writeOnOwnerThread(const QByteArray& data)
{
    if (!m_port.isOpen())
        return false;
    const qint64 written = m_port.write(data);
    if (written != data.size()) {
        qWarning() << "SerialQtDriver: partial write on" << m_port.portName() << "written" << written << "of"
                   << data.size();
        return false;
    }
    return true;
}

bool SerialQtDriver::isOwnerThread() const
{
    return QThread::currentThread() == thread();
}

bool SerialQtDriver::postToOwnerThread(std::function<void()> task)
{
    // Queued under the lock: the task may destroy this driver as soon as the owner thread takes the
    // lock, and posting still reads the object. Nothing the owner thread runs under this lock calls
    // back into Qt, so the two cannot wait on each other.
    std::lock_guard<std::mutex> lock(m_handOverMutex);
    // A thread that has ended serves no more events: the task would wait for ever.
    const QThread* owner = thread();
    if (owner == nullptr || owner->isFinished())
        return false;
    m_tasks.push_back(std::move(task));
    if (QMetaObject::invokeMethod(this, "runPostedTask", Qt::QueuedConnection))
        return true;
    // Not queued means never run: the caller keeps what the task would have done.
    m_tasks.pop_back();
    return false;
}

void SerialQtDriver::runPostedTask()
{
    std::function<void()> task;
    {
        std::lock_guard<std::mutex> lock(m_handOverMutex);
        if (m_tasks.empty())
            return;
        task = std::move(m_tasks.front());
        m_tasks.pop_front();
    }
    // The task may destroy this driver: nothing of it is touched afterwards.
    task();
}

bool SerialQtDriver::runOnOwnerThread(std::function<bool()> op, bool requireOpen)
{
    auto handOver = std::make_shared<HandOver>();
    {
        std::lock_guard<std::mutex> lock(m_handOverMutex);
        if (requireOpen && !m_open)
            return false;
        m_pending.push_back(handOver);
    }
    const bool queued = postToOwnerThread([this, handOver, op = std::move(op)] {
        {
            // Still listed means nobody gave up on it: from here it is this call's alone.
            std::lock_guard<std::mutex> lock(m_handOverMutex);
            const auto it = std::find(m_pending.begin(), m_pending.end(), handOver);
            if (it == m_pending.end())
                return;
            m_pending.erase(it);
        }
        const bool result = op();
        {
            std::lock_guard<std::mutex> lock(handOver->mutex);
            handOver->result = result;
            handOver->state = HandOver::State::Done;
        }
        handOver->cv.notify_all();
    });
    if (!queued) {
        std::lock_guard<std::mutex> lock(m_handOverMutex);
        m_pending.erase(std::remove(m_pending.begin(), m_pending.end(), handOver), m_pending.end());
        return false;
    }
    std::unique_lock<std::mutex> lock(handOver->mutex);
    handOver->cv.wait(lock, [&] { return handOver->state != HandOver::State::Pending; });
    return handOver->result;
}

void SerialQtDriver::abandonHandOvers()
{
    std::vector<std::shared_ptr<HandOver>> abandoned;
    {
        std::lock_guard<std::mutex> lock(m_handOverMutex);
        m_open = false;
        abandoned.swap(m_pending);
    }
    for (const auto& handOver : abandoned) {
        {
            std::lock_guard<std::mutex> lock(handOver->mutex);
            handOver->state = HandOver::State::Abandoned;
            handOver->result = false;
        }
        handOver->cv.notify_all();
    }
}

void SerialQtDriver::handleReadyRead()
{
    const qint64 available = m_port.bytesAvailable();
    if (!m_readCallback) {
        const QByteArray dropped = m_port.readAll();
        qDebug() << "SerialQtDriver: dropped" << dropped.size() << "bytes on" << m_port.portName()
                 << "because no read callback is set";
        return;
    }
    if (available <= 0)
        return;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(available));
    const qint64 n = m_port.read(reinterpret_cast<char*>(bytes.data()), available);
    if (n <= 0)
        return;
    bytes.resize(static_cast<std::size_t>(n));
    m_readCallback(bytes);
}

bool SerialQtDriver::lineHungUp(QSerialPort::SerialPortError error) const
{
    if (!m_port.isOpen())
        return false;
    // The port stops reading after a resource error (EIO, EBADF: the line is gone).
    if (error == QSerialPort::ResourceError)
        return true;
    if (error != QSerialPort::ReadError)
        return false;
    // A read error is also what QSerialPort 6.4 makes of a read that found nothing: the raw mode it
    // sets returns 0 bytes instead of failing, and the error's text is then whatever errno last
    // held on this thread (often "Inappropriate ioctl for device", left by a serial-only ioctl of
    // its own open on a pseudo-terminal). A hung-up line reads nothing too, so neither the count
    // nor the text tells the two apart; the line's own state does: the kernel reports a hang-up
    // (an adapter unplugged, the far end of a pseudo-terminal closed) on the descriptor.
    pollfd line{int(m_port.handle()), POLLIN, 0};
    return ::poll(&line, 1, 0) > 0 && (line.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void SerialQtDriver::handleError(QSerialPort::SerialPortError error)
{
    if (error == QSerialPort::NoError)
        return;
    const QString text = QStringLiteral("SerialQtDriver error on %1: %2").arg(m_port.portName(), m_port.errorString());

    // A hung-up line keeps the port readable with nothing to read, and the port reports that as an
    // error on every turn of the event loop for as long as it stays open. Closing it here ends that;
    // the error is reported once, and the driver stays closed until it is opened again. Any other
    // error leaves a working line open: closed, it would stay closed until it is plugged again.
    const bool hungUp = lineHungUp(error);
    if (hungUp)
        closeOnOwnerThread();
    else
        m_port.clearError();

    qWarning().noquote() << text << (hungUp ? "(hung up: port closed)" : "(line still up: port kept open)");
    if (m_errorCallback)
        m_errorCallback(text.toStdString());
}

} // namespace quarnel::hardware::drivers::serial
