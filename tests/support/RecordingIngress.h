#pragma once

// An ingress port that keeps a copy of what a device hands it and passes everything on to the
// port behind it (the pipeline's real DriverIngressAdapter), or accepts it itself when there is
// none. Used on the thread the device pushes from; read there too.

#include "core/models/RawBusMessage.h"
#include "message_bus/ingress/IIngressPort.h"

#include <QString>

#include <cstdint>
#include <utility>
#include <vector>

namespace quarnel::test {

class RecordingIngress : public message_bus::ingress::IIngressPort {
public:
    struct Seen {
        core::models::RawBusMessage message; // its payload block only with keepBlocks
        std::vector<std::uint8_t> bytes;
    };

    explicit RecordingIngress(message_bus::ingress::IIngressPort* next = nullptr)
        : m_next(next)
    {
    }

    bool push(core::models::RawBusMessage msg) override
    {
        Seen seen;
        if (const std::uint8_t* p = msg.payload.bytes(); p != nullptr && msg.payload.valid())
            seen.bytes.assign(p, p + msg.payload.length);
        seen.message = msg;
        if (!keepBlocks)
            seen.message.payload = {};
        if (refuse)
            return false;
        const bool taken = m_next ? m_next->push(std::move(msg)) : true;
        if (taken) {
            byteCount += seen.bytes.size();
            pushed.push_back(std::move(seen));
        }
        return taken;
    }

    void reportError(const QString& endpoint, const QString& error) override
    {
        errors.emplace_back(endpoint, error);
        if (m_next)
            m_next->reportError(endpoint, error);
    }

    std::vector<std::uint8_t> allBytes() const
    {
        std::vector<std::uint8_t> out;
        for (const Seen& s : pushed)
            out.insert(out.end(), s.bytes.begin(), s.bytes.end());
        return out;
    }

    bool refuse = false;     // answer every push with false
    bool keepBlocks = false; // hold on to each taken message's block, as a busy pipeline does
    std::vector<Seen> pushed;                      // what was taken, in order
    std::size_t byteCount = 0;                     // bytes taken
    std::vector<std::pair<QString, QString>> errors; // (endpoint, error) as reported

private:
    message_bus::ingress::IIngressPort* m_next = nullptr;
};

} // namespace quarnel::test
