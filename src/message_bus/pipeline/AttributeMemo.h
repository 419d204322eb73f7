#pragma once

#include <QHash>
#include <QJsonValue>
#include <QString>

#include <cstddef>
#include <unordered_map>

namespace quarnel::message_bus::pipeline {

// What a stage made of an attributes hash that it was handed shared, remembered so that the next
// message carrying the same shared hash and the same additions gets the result as a shared copy:
// no detach, no allocation and no string hash per message.
//
// The mapper hands all messages of one register the same shared hash, so each stage that adds
// attributes would otherwise copy that hash and hash every added key again for every message.
// `Added` is what the stage adds (compared with ==); a result is used only for an input that
// still shares its data with the remembered input and for equal additions, so it is always what
// the stage would have built.
//
// One memo per thread (thread_local at the call site): nothing in it is shared.
template <typename Added>
class AttributeMemo {
public:
    using Attributes = QHash<QString, QJsonValue>;

    // Remembered results for at most this many inputs; then the memo starts afresh.
    static constexpr std::size_t kMaxEntries = 2048;

    // The remembered result for `input` with `added`, or null. Only a shared input has an identity
    // worth remembering: a hash held by one message alone is edited in place anyway.
    const Attributes* find(const Attributes& input, const Added& added) const
    {
        const void* id = identity(input);
        if (id == nullptr)
            return nullptr;
        const auto it = m_entries.find(id);
        if (it == m_entries.end() || !it->second.input.isSharedWith(input) || !(it->second.added == added))
            return nullptr;
        return &it->second.output;
    }

    void remember(const Attributes& input, const Added& added, const Attributes& output)
    {
        const void* id = identity(input);
        if (id == nullptr)
            return;
        if (m_entries.size() >= kMaxEntries && m_entries.find(id) == m_entries.end())
            m_entries.clear();
        Entry& entry = m_entries[id];
        entry.input = input;
        entry.added = added;
        entry.output = output;
    }

    // Whether the input is worth looking up at all.
    static bool rememberable(const Attributes& input) { return identity(input) != nullptr; }

private:
    struct Entry {
        Attributes input; // keeps the input's data alive, so its identity stays unique
        Added added;
        Attributes output;
    };

    // The address of the first key inside the hash's shared data: equal for all copies that share
    // it, and not reused by other data while an entry holds a copy.
    static const void* identity(const Attributes& input)
    {
        if (input.isEmpty() || input.isDetached())
            return nullptr;
        return &input.constBegin().key();
    }

    std::unordered_map<const void*, Entry> m_entries;
};

} // namespace quarnel::message_bus::pipeline
