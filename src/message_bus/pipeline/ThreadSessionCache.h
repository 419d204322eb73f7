#pragma once

#include "core/models/Types.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quarnel::message_bus::pipeline {

// The sessions one thread used last, by engine run, endpoint and protocol, so that a frame finds
// its framer, parser and mapper sessions without the engine's session tables: their locks are
// shared by every worker, their keys hold the plug-in id, a string to hash per frame, and the
// plug-in lookups copy shared pointers that all workers count up and down on one cache line.
//
// Entries are weak: the tables own the sessions, and a session that the engine dropped (at stop)
// is never revived from here. `run` is the engine's session run (see PipelineEngine), unique across
// engines and restarts, so a session is only found again within the run that made it. The plug-in
// chosen for a protocol does not change while an engine runs (plug-ins are registered before), so
// endpoint and protocol stand for the table's key.
//
// One cache per thread (thread_local at the call site): nothing in it is shared.
template <typename Session>
class ThreadSessionCache {
public:
    // More entries than this and the cache starts afresh; a thread serves few endpoints.
    static constexpr std::size_t kMaxEntries = 64;

    std::shared_ptr<Session> find(std::uint64_t run, std::uint32_t endpointHash, core::models::ProtocolType protocol)
    {
        for (const Entry& entry : m_entries) {
            if (entry.run == run && entry.endpointHash == endpointHash && entry.protocol == protocol)
                return entry.session.lock();
        }
        return {};
    }

    void remember(std::uint64_t run, std::uint32_t endpointHash, core::models::ProtocolType protocol,
                  const std::shared_ptr<Session>& session)
    {
        if (!session)
            return;
        // Entries of earlier runs are dead weight; so are those whose session is gone.
        std::erase_if(m_entries, [&](const Entry& entry) {
            return entry.run != run || entry.session.expired()
                || (entry.endpointHash == endpointHash && entry.protocol == protocol);
        });
        if (m_entries.size() >= kMaxEntries)
            m_entries.clear();
        m_entries.push_back(Entry{run, endpointHash, protocol, session});
    }

private:
    struct Entry {
        std::uint64_t run = 0;
        std::uint32_t endpointHash = 0;
        core::models::ProtocolType protocol = core::models::ProtocolType::UNKNOWN;
        std::weak_ptr<Session> session;
    };
    std::vector<Entry> m_entries;
};

// A number for a new engine run, never handed out before in this process.
std::uint64_t nextSessionRun();

} // namespace quarnel::message_bus::pipeline
