#pragma once

#include <functional>

namespace quarnel::hardware::interfaces {

// A driver that lives on one thread (its owner thread) and must be released there. Whoever holds
// such a driver and may be let go of from another thread hands its own release over through here.
class IOwnerThread {
public:
    virtual ~IOwnerThread() = default;

    // Any thread: whether the calling thread is the owner thread.
    virtual bool isOwnerThread() const = 0;
    // Any thread: runs task later on the owner thread's event loop, never inline; tasks run in the
    // order they were posted. The task may destroy the driver. False when the task cannot be queued
    // (the owner thread has ended): it never runs, and what it would have done is the caller's.
    virtual bool postToOwnerThread(std::function<void()> task) = 0;
};

} // namespace quarnel::hardware::interfaces
