#pragma once

#include <QObject>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <vector>

namespace quarnel::api::ipc {

// Group commit of the files that commands rewrite whole (runtime_rules.json, runtime_mappings.json).
// A change is applied in memory, recorded here with the save that writes its file and what to do once
// a save that holds it has ended; the save runs on the next turn of the recording thread's event loop,
// once for every change of that file recorded until then, so that changes arriving together share one
// save and each is still answered only after it is on disk: the file written and synced, renamed into
// place and its folder synced (replaceFileAtomically), every sync's result checked.
//
// Keyed by the file's path: every save recorded for one path writes the whole of its registry there, so
// that any of them holds every change recorded before it began (one thread changes the registry and
// saves it). A change recorded after a save began waits for the next one.
//
// One queue per thread (ofThisThread()); it is touched only by its thread. Which files owe a save after
// a failure is known process-wide.
class SaveQueue {
public:
    // True once the file is saved; false with the reason (the file and the system's cause).
    using Save = std::function<bool(QString* reason)>;
    // reason: empty when saved.
    using Done = std::function<void(bool saved, const QString& reason)>;

    // The calling thread's queue, whose saves run on that thread's event loop.
    static SaveQueue& ofThisThread();

    SaveQueue();
    // Saves what still waits, as flush() does: a change applied in memory is not dropped.
    ~SaveQueue();
    SaveQueue(const SaveQueue&) = delete;
    SaveQueue& operator=(const SaveQueue&) = delete;

    // `done` runs once, after a save of `path` that began after this call has ended, with its
    // outcome and, when it failed, why; the dones of one file run in the order of their changes.
    void afterSave(const QString& path, Save save, Done done);

    // Saves now whatever waits and runs the dones, for a caller that must answer at once and for a
    // stop. The dones may record more; they are saved too before it returns.
    void flush();

    // The file holds less than its registry, or may: a change of it waits here, or its last save
    // failed (on whichever thread). A removal that finds nothing must still save it then, or an
    // earlier removal whose save failed would come back at the next start.
    bool owesSave(const QString& path) const;

    // Saves run by this queue so far, one per file and group.
    quint64 savesMade() const { return m_savesMade; }

private:
    struct Group {
        QString path;
        Save save;
        std::vector<Done> dones;
    };

    void saveGroups(std::vector<Group> groups);
    void turn();

    // Lives on this queue's thread: the turn is posted to it.
    QObject m_context;
    // Files with changes waiting for their save, in the order of their first change.
    std::vector<Group> m_waiting;
    bool m_turnPosted = false;
    quint64 m_savesMade = 0;
};

} // namespace quarnel::api::ipc
