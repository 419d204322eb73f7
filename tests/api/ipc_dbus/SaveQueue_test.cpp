#include "api/ipc_dbus/SaveQueue.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <utility>
#include <vector>

namespace {

using quarnel::api::ipc::SaveQueue;

// Runs the event loop until `done` holds or the time is over.
bool turnUntil(const std::function<bool()>& done, int timeoutMs = 3000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// One file's saves and the answers of its changes, in the order they came.
struct Recorder {
    explicit Recorder(QString file) : path(std::move(file)) {}

    QString path;
    bool succeed = true;
    int saves = 0;
    std::vector<std::pair<int, bool>> answers; // change, outcome
    std::vector<QString> reasons;              // of each answer
    std::vector<int> savesWhenAnswered;
    std::function<void()> duringSave;

    SaveQueue::Save save()
    {
        return [this](QString* reason) {
            ++saves;
            if (duringSave)
                std::exchange(duringSave, nullptr)();
            // A reason beside a success is never passed on.
            *reason = succeed ? QStringLiteral("stale") : QStringLiteral("save %1 failed").arg(saves);
            return succeed;
        };
    }
    SaveQueue::Done done(int change)
    {
        return [this, change](bool saved, const QString& reason) {
            answers.emplace_back(change, saved);
            reasons.push_back(reason);
            savesWhenAnswered.push_back(saves);
        };
    }
    void change(SaveQueue& queue, int change) { queue.afterSave(path, save(), done(change)); }
};

class SaveQueueTest : public ::testing::Test {
protected:
    QString file(const char* name) const { return QDir::tempPath() + QStringLiteral("/save_queue_test/") + name; }
};

TEST_F(SaveQueueTest, ChangesOfOneTurnShareOneSaveAndAreEachAnsweredAfterIt)
{
    SaveQueue queue;
    Recorder rules(file("rules.json"));
    Recorder mappings(file("mappings.json"));
    for (int change = 1; change <= 5; ++change)
        mappings.change(queue, change);
    rules.change(queue, 6);
    // The same file, however its path is spelled, is one file.
    queue.afterSave(file("sub/../mappings.json"), mappings.save(), mappings.done(7));
    EXPECT_TRUE(mappings.answers.empty()) << "answered before its save";
    EXPECT_TRUE(queue.owesSave(file("mappings.json")));

    ASSERT_TRUE(turnUntil([&] { return mappings.answers.size() == 6 && rules.answers.size() == 1; }));
    EXPECT_EQ(mappings.saves, 1);
    EXPECT_EQ(rules.saves, 1);
    EXPECT_EQ(queue.savesMade(), 2u);
    const std::vector<std::pair<int, bool>> inOrder{{1, true}, {2, true}, {3, true}, {4, true}, {5, true}, {7, true}};
    EXPECT_EQ(mappings.answers, inOrder);
    EXPECT_FALSE(queue.owesSave(file("mappings.json")));
    QCoreApplication::processEvents();
    EXPECT_EQ(queue.savesMade(), 2u) << "a save with no change";
}

// A change recorded while a save runs, or by an answer, may have missed that save's snapshot: it
// waits for the next save, on a later turn.
TEST_F(SaveQueueTest, AChangeRecordedAfterASaveBeganGetsTheNextSave)
{
    SaveQueue queue;
    Recorder mappings(file("mappings.json"));
    mappings.duringSave = [&] { mappings.change(queue, 2); };
    mappings.change(queue, 1);
    EXPECT_TRUE(turnUntil([&] { return mappings.answers.size() == 2; }));
    EXPECT_EQ(mappings.savesWhenAnswered, (std::vector<int>{1, 2}));

    // An answer that records a change, as a connection does when it serves its next request.
    queue.afterSave(mappings.path, mappings.save(), [&](bool saved, const QString& reason) {
        mappings.done(3)(saved, reason);
        mappings.change(queue, 4);
    });
    EXPECT_TRUE(turnUntil([&] { return mappings.answers.size() == 4; }));
    EXPECT_EQ(mappings.savesWhenAnswered, (std::vector<int>{1, 2, 3, 4}));
}

// A failed save answers every change it held with the failure and its reason, and the file owes a
// save from then on, on every thread, until one succeeds.
TEST_F(SaveQueueTest, AFailedSaveAnswersAllItsChangesAndIsOwedUntilASaveSucceeds)
{
    SaveQueue queue;
    Recorder mappings(file("failing.json"));
    mappings.succeed = false;
    mappings.change(queue, 1);
    mappings.change(queue, 2);
    ASSERT_TRUE(turnUntil([&] { return mappings.answers.size() == 2; }));
    EXPECT_EQ(mappings.answers, (std::vector<std::pair<int, bool>>{{1, false}, {2, false}}));
    EXPECT_EQ(mappings.reasons, (std::vector<QString>{"save 1 failed", "save 1 failed"}));
    EXPECT_EQ(mappings.saves, 1);
    EXPECT_TRUE(queue.owesSave(mappings.path));
    EXPECT_TRUE(SaveQueue().owesSave(mappings.path));

    mappings.succeed = true;
    mappings.change(queue, 3);
    queue.flush();
    EXPECT_FALSE(queue.owesSave(mappings.path));
    EXPECT_EQ(mappings.reasons.back(), QString());
}

TEST_F(SaveQueueTest, FlushSavesAndAnswersAtOnceAndSoDoesTheQueuesEnd)
{
    Recorder mappings(file("mappings.json"));
    {
        SaveQueue queue;
        mappings.change(queue, 1);
        // An answer that records another change: flush saves that too before it returns.
        queue.afterSave(mappings.path, mappings.save(), [&](bool saved, const QString&) {
            mappings.answers.emplace_back(2, saved);
            mappings.change(queue, 3);
        });
        queue.flush();
        EXPECT_EQ(mappings.answers.size(), 3u);
        EXPECT_EQ(mappings.saves, 2);
        QCoreApplication::processEvents();
        EXPECT_EQ(mappings.saves, 2) << "the turn found nothing left";

        mappings.change(queue, 4);
    }
    EXPECT_EQ(mappings.answers.size(), 4u) << "a change left waiting at the queue's end";
    EXPECT_EQ(mappings.saves, 3);
}

// The saves run on the event loop of the thread that recorded the changes, whichever it is.
TEST_F(SaveQueueTest, SavesRunOnTheRecordingThreadsOwnLoop)
{
    QThread worker;
    QObject onWorker;
    onWorker.moveToThread(&worker);
    worker.start();
    std::atomic<QThread*> savedOn{nullptr};
    std::atomic<bool> answered{false};
    QMetaObject::invokeMethod(&onWorker, [&] {
        SaveQueue::ofThisThread().afterSave(
            file("worker.json"),
            [&](QString*) {
                savedOn = QThread::currentThread();
                return true;
            },
            [&](bool, const QString&) { answered = true; });
    });
    EXPECT_TRUE(turnUntil([&] { return answered.load(); }));
    EXPECT_EQ(savedOn.load(), &worker);
    worker.quit();
    worker.wait();
}

} // namespace
