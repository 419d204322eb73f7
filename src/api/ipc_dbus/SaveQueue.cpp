#include "api/ipc_dbus/SaveQueue.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QSet>

#include <algorithm>
#include <mutex>
#include <utility>

namespace quarnel::api::ipc {

namespace {

// One file under one key, however its path was spelled ("dir/./x.json", a relative path).
QString fileKey(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// Files whose last save failed. A removal whose save failed is gone from memory but not from the
// file; without this, a retried removal finds nothing, answers "not found" and leaves the file alone,
// and the item comes back at the next start. Process-wide: whichever thread saved the file last.
class FailedSaves {
public:
    void record(const QString& key, bool saved)
    {
        std::lock_guard lock(m_mutex);
        if (saved)
            m_keys.remove(key);
        else
            m_keys.insert(key);
    }
    bool contains(const QString& key) const
    {
        std::lock_guard lock(m_mutex);
        return m_keys.contains(key);
    }

private:
    mutable std::mutex m_mutex;
    QSet<QString> m_keys; // guarded by m_mutex
};

FailedSaves& failedSaves()
{
    static FailedSaves failed;
    return failed;
}

} // namespace

SaveQueue& SaveQueue::ofThisThread()
{
    static thread_local SaveQueue queue;
    return queue;
}

SaveQueue::SaveQueue() = default;

SaveQueue::~SaveQueue()
{
    flush();
}

void SaveQueue::afterSave(const QString& path, Save save, Done done)
{
    const QString key = fileKey(path);
    auto group = std::find_if(m_waiting.begin(), m_waiting.end(), [&key](const Group& g) { return g.path == key; });
    if (group == m_waiting.end()) {
        m_waiting.push_back(Group{key, std::move(save), {}});
        group = std::prev(m_waiting.end());
    }
    group->dones.push_back(std::move(done));
    if (!m_turnPosted) {
        m_turnPosted = true;
        QMetaObject::invokeMethod(&m_context, [this] { turn(); }, Qt::QueuedConnection);
    }
}

void SaveQueue::flush()
{
    while (!m_waiting.empty())
        saveGroups(std::exchange(m_waiting, {}));
}

bool SaveQueue::owesSave(const QString& path) const
{
    const QString key = fileKey(path);
    return std::any_of(m_waiting.begin(), m_waiting.end(), [&key](const Group& g) { return g.path == key; })
        || failedSaves().contains(key);
}

void SaveQueue::turn()
{
    m_turnPosted = false;
    // What the dones record (an answer lets its connection serve the next request at once) waits
    // for the next turn, so that the requests of other connections can join it.
    saveGroups(std::exchange(m_waiting, {}));
}

void SaveQueue::saveGroups(std::vector<Group> groups)
{
    for (Group& group : groups) {
        QString reason;
        const bool saved = group.save(&reason);
        ++m_savesMade;
        failedSaves().record(group.path, saved);
        if (saved)
            reason.clear();
        for (Done& done : group.dones)
            done(saved, reason);
    }
}

} // namespace quarnel::api::ipc
