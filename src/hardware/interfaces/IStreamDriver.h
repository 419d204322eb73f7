#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quarnel::hardware::interfaces {

// A byte stream to one endpoint. Implementations that live on one thread (their owner thread) carry
// Open, Close and Write over to it when called from elsewhere and wait for the result; callbacks
// run on the owner thread and are set there, before Open.
class IStreamDriver {
public:
    // The bytes of one receive notification.
    using ReadCallback = std::function<void(const std::vector<std::uint8_t>&)>;
    // An error description, UTF-8.
    using ErrorCallback = std::function<void(const std::string&)>;

    virtual ~IStreamDriver() = default;

    // The endpoint text is UTF-8. True when the stream is open afterwards.
    virtual bool Open(const std::string& endpoint) = 0;
    virtual void Close() = 0;
    virtual bool Write(const std::vector<std::uint8_t>& data) = 0;
    // A null pointer or a length of 0 writes nothing and succeeds.
    virtual bool Write(const std::uint8_t* data, std::size_t length) = 0;
    virtual void SetReadCallback(ReadCallback callback) = 0;
    virtual void SetErrorCallback(ErrorCallback callback) = 0;
    // Any thread. False once the stream was closed, also when the driver closed it itself after
    // the line went away: a device whose driver is not open is not running.
    virtual bool IsOpen() const = 0;
};

} // namespace quarnel::hardware::interfaces
