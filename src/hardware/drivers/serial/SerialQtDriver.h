#pragma once

#include "hardware/drivers/serial/SerialEndpoint.h"
#include "hardware/interfaces/IOwnerThread.h"
#include "hardware/interfaces/IStreamDriver.h"

#include <QByteArray>
#include <QObject>
#include <QSerialPort>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quarnel::hardware::drivers::serial {

// One serial port through QSerialPort. The driver's owner thread is the thread it lives in: the one
// it was created in, or the one it was moved to before it opened (the daemon moves each driver to
// the pipeline worker that processes its line); the port, its notifications and both callbacks live
// there.
//
// Open, Close and Write from another thread are handed to the owner thread, and the caller waits
// for the owner thread's result. A hand-over that is still waiting when the owner thread closes
// the port is abandoned: its caller gets false at once and its operation never runs later. So the
// owner thread must close a port (stop its device) before it waits for a thread that may be
// writing to it, such as the egress thread at shutdown; a Write on a closed port returns false
// without waiting for anything.
//
// A line that hangs up (adapter unplugged, the far end of a pseudo-terminal closed) makes the port
// report a read or resource error for as long as it stays open; the driver closes it on the first
// such error and reports that once. The driver is then closed, as after Close. Errors on a line that
// has not hung up (a read that found nothing, which the port reports as a read error too) are
// reported and leave the port open.
class SerialQtDriver : public QObject, public interfaces::IStreamDriver, public interfaces::IOwnerThread {
    Q_OBJECT

public:
    explicit SerialQtDriver(QObject* parent = nullptr);
    ~SerialQtDriver() override;

    // The endpoint is checked before anything opens it (see checkSerialEndpoint, with the rule for
    // pseudo-terminals that SetPseudoTerminals gave), the port is given the resolved path, and what
    // it opened must be the device node the check accepted, or it is closed again at once.
    bool Open(const std::string& endpoint) override;
    void Close() override;
    bool Write(const std::vector<std::uint8_t>& data) override;
    bool Write(const std::uint8_t* data, std::size_t length) override;
    // While the port is closed (before Open), from the thread that then calls Open: Open's
    // hand-over carries them to the owner thread.
    void SetReadCallback(ReadCallback callback) override;
    void SetErrorCallback(ErrorCallback callback) override;
    bool IsOpen() const override;

    bool isOwnerThread() const override;
    bool postToOwnerThread(std::function<void()> task) override;

    // Before Open, on the thread the driver lives in then (before it is moved): the port applies
    // them when it opens.
    void SetBaudRate(QSerialPort::BaudRate baudRate);
    void SetDataBits(QSerialPort::DataBits dataBits);
    void SetParity(QSerialPort::Parity parity);
    void SetStopBits(QSerialPort::StopBits stopBits);
    void SetFlowControl(QSerialPort::FlowControl flowControl);
    // Owner thread, before Open. Accept unless set: the set-up sets it from where the endpoint came.
    void SetPseudoTerminals(PseudoTerminals pseudoTerminals);

    // For tests and diagnostics (owner thread): the port's settings and the path it was given.
    const QSerialPort& port() const { return m_port; }
    // Any thread: hand-overs from other threads that wait for the owner thread now.
    std::size_t pendingHandOvers() const;

private Q_SLOTS:
    void handleReadyRead();
    void handleError(QSerialPort::SerialPortError error);
    // Runs the oldest posted task. Invoked by name, one queued call per posted task: what crosses
    // threads travels in m_tasks under m_handOverMutex, not inside Qt's event.
    void runPostedTask();

private:
    // One operation handed over from another thread. Its fields are guarded by its own mutex; the
    // owner thread alone moves it out of Pending.
    struct HandOver {
        enum class State { Pending, Done, Abandoned };
        std::mutex mutex;
        std::condition_variable cv;
        State state = State::Pending;
        bool result = false;
    };

    bool openOnOwnerThread(const QString& endpoint);
    void closeOnOwnerThread();
    bool writeOnOwnerThread(const QByteArray& data);
    // Owner thread: whether the port's error means that the line is gone.
    bool lineHungUp(QSerialPort::SerialPortError error) const;

    // Runs op on the owner thread and waits for it; false when it is abandoned or cannot be
    // queued. With requireOpen, refused (false) while the port is closed.
    bool runOnOwnerThread(std::function<bool()> op, bool requireOpen);
    // Owner thread: wakes every waiting caller with false; their operations never run.
    void abandonHandOvers();

    QSerialPort m_port; // owner thread only
    // Set while the port is closed, read on the owner thread while it is open (see SetReadCallback).
    ReadCallback m_readCallback;
    ErrorCallback m_errorCallback;
    PseudoTerminals m_pseudoTerminals = PseudoTerminals::Accept; // set while the port is closed

    // Lock order: m_handOverMutex before a HandOver's own mutex.
    mutable std::mutex m_handOverMutex;
    // Guarded by m_handOverMutex: whether the port is open (written on the owner thread, read by
    // writers on other threads and by IsOpen), the hand-overs not yet run or abandoned, and the
    // tasks posted to the owner thread in posting order.
    bool m_open = false;
    std::vector<std::shared_ptr<HandOver>> m_pending;
    std::deque<std::function<void()>> m_tasks;
};

} // namespace quarnel::hardware::drivers::serial
