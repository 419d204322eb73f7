#pragma once

#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <functional>

namespace quarnel::api::http {

// The listener's time. Tests give it a clock of their own, so that what a rule decides at a given
// time does not hang on how busy the machine is.
using HttpTime = std::chrono::steady_clock::time_point;
using HttpClock = std::function<HttpTime()>;

// The bounds of the HTTP listener: the numbers of its rules that a deployment may tune. The defaults
// are the daemon's; tests shrink them.
struct RestApiTcpLimits {
    // A request whose head and body together exceed this is answered 413 and its connection closed.
    qint64 maxRequestBytes = 1024 * 1024;
    // Connections served at once; those past it wait for a slot, which a served connection gives up
    // at the end of its exchange while one waits.
    int maxConnections = 128;
    // Connections accepted past the cap to wait for a slot. Past them nothing more is accepted: the
    // kernel's listen backlog holds the rest, at no cost to the daemon.
    int maxWaitingConnections = 64;
    // Client sockets the listener holds at once, whatever their state: served, waiting, served
    // beside the cap and closing. Past it nothing more is accepted. The daemon takes at most half of
    // its descriptor limit for them, so that its own files always find a descriptor.
    int maxSockets = 320;
    // A connection on which its client moves nothing for this long, while it could (it may send, or
    // has answers waiting for it), is closed; a request that the daemon could not serve in this
    // time gets 503.
    int idleTimeoutMs = 30000;
    // A request head must be complete this long after its first byte, whatever trickles in; else
    // 408 and the connection is closed.
    int headTimeoutMs = 10000;
    // A body must be complete the head timeout after it began to be read, plus the time its
    // announced length takes at this rate (a whole 1 MiB body: about four and a half minutes); for
    // a chunked body, the chunk sizes announced so far. Else 408 and the connection is closed.
    qint64 minBodyBytesPerSecond = 4096;
    // While more than this of a connection's answers waits to be sent, in the daemon or in the
    // kernel, its next request is not read.
    qint64 maxPendingOutputBytes = 4 * 1024 * 1024;
    // What all connections together may hold: request bytes that arrived, and answers not yet
    // taken by their clients, in the daemon and in the kernel's send queues. Room for several
    // clients fetching the largest lists at once; the answer being built and the allocator's own
    // slack come on top, and a small gateway may have 256 MiB in all.
    qint64 memoryBudgetBytes = 16 * 1024 * 1024;
    // A request or an answer this large or smaller is small. A small request whose route answered
    // small the last time is served past a full budget when its connection has nothing unsent, and
    // a small body is read past it on such a connection: health checks, status and commands are
    // never held up behind large lists whose clients read nothing. Larger answers are built in
    // the turns of the event loop, within their time budget (turnBudgetMs).
    qint64 smallBytes = 64 * 1024;
    // What a route that has not answered yet (or answered only 404) is expected to answer.
    qint64 unknownAnswerBytes = 1024 * 1024;
    // What the requests whose route answered more than small the last time, waiting to be served,
    // may expect to be answered together: four times what the budget lets out at once. A request
    // that would pass it is answered 503 at once, with Retry-After, instead of holding its slot
    // while the builds before it go; many requests for answers not much larger than small pass.
    qint64 maxWaitingLargeAnswerBytes = 64 * 1024 * 1024;
    // What one turn of the event loop spends on expensive work (changes, and answers larger than
    // small) before it lets the cheap requests, D-Bus and the serial lines run: past it the rest
    // waits for the next turn, so that they wait about this plus one piece of work, whatever
    // clients queue. A count would bound nothing, one piece costing a thousand times another. Short
    // beside the second a monitor allows a health check; long beside one change (well under a
    // millisecond) and one save, so that the changes of a turn still share their save.
    int turnBudgetMs = 20;
    // The Retry-After of a 503.
    int retryAfterSeconds = 1;
    // What a client must move to count as moving: this many bytes of its request sent or of its
    // answers taken, or its request's head or body ended, or its answers taken to the last byte.
    qint64 progressBytes = 4096;
    // When slots or memory are short, a connection whose client has had its turn to send this long
    // without moving gives way (408), and one whose request is already in the kernel never does. A
    // connection that has waited this long for a slot with a request, while others wait behind it in
    // the kernel's backlog, is told to come back (503).
    int graceMs = 1000;
    // The grace of a connection that has sent nothing yet: its client has just connected, and is
    // about to send. It keeps its slot this long against the requests that wait for one.
    int firstByteGraceMs = 2000;
    // A connection that has sent nothing this long gives way to a client that waits in the kernel's
    // backlog, the one silent longest first. Short, so that connections that send nothing pass
    // through the slots and the waiting places faster than they come, however many come (up to the
    // slots and places over this, 768 a second with the defaults) and a client that speaks at once
    // gets in; long beside the time a client takes to send once connected, many connecting at once.
    int silentGraceMs = 250;
    // A client that has answers waiting for it and takes not one byte of them for this long gives
    // way when slots or memory are short; one that takes anything keeps its answer, however short
    // the room. What a client takes is seen when its kernel acknowledges it, and a receiver's kernel
    // opens its window in steps of tens of KiB (on loopback, with its default buffers, about 128 KiB:
    // one step every 8 s for a client that reads 16 KiB a second).
    int readerGraceMs = 15000;
    // The pace at which a client that takes its answers keeps every one of them whole, however short
    // sockets, slots and memory are. When every socket is taken and clients wait in the kernel's
    // backlog, a client that has fallen behind this pace, over the time its answers waited for it in
    // the kernel, by more than the pace takes in the reader's grace gives its socket up: the grace
    // covers the steps in which a receiver's kernel acknowledges, so an honest reader at this pace is
    // never that far behind.
    qint64 guaranteedReadBytesPerSecond = 16 * 1024;
    // A connection that waits for a slot this long gets 503 with Retry-After and is closed: nothing
    // waits for a slot without an answer.
    int maxSlotWaitMs = 5000;
    // What a connection leaves unsent in the kernel at most (TCP_NOTSENT_LOWAT); the rest of its
    // answers waits in the daemon, where an answer that many clients are sent is held once.
    qint64 kernelUnsentBytes = 128 * 1024;
    // How long a connection that is done is drained, once nothing else moves, before it is cut, so
    // that the client reads the last answer instead of a reset.
    int lingerMs = 2000;

    // Lowers the bound on client sockets to `sockets` (under a low descriptor limit), and the slots
    // and the waiting connections with it in the same proportion: with slots alone filling the bound,
    // no connection could wait, nothing would be asked to give way, and a cheap request would sit in
    // the kernel's backlog until some client gave its socket up. A higher `sockets` changes nothing.
    void lowerSocketBound(int sockets)
    {
        if (sockets >= maxSockets)
            return;
        sockets = std::max(sockets, 1);
        const auto share = [&](int count) { return std::max(1, int(qint64(count) * sockets / maxSockets)); };
        maxConnections = share(maxConnections);
        maxWaitingConnections = share(maxWaitingConnections);
        maxSockets = sockets;
    }
};

} // namespace quarnel::api::http
