#pragma once

#include <QtGlobal>

namespace quarnel::api::http {

// The bounds of the HTTP listener. The defaults are the daemon's; tests shrink them.
struct RestApiTcpLimits {
    // A request whose head and body together exceed this is answered 413 and its connection closed.
    qint64 maxRequestBytes = 1024 * 1024;
    // Connections served at once; those past it wait for a slot.
    int maxConnections = 128;
    // Connections accepted past the cap to wait for a slot. Past them nothing more is accepted: the
    // kernel's listen backlog holds the rest, at no cost to the daemon.
    int maxWaitingConnections = 64;
    // A connection on which nothing moves for this long is closed, whether its client is silent or
    // reads none of its answers; a request that the daemon could not serve in this time gets 503.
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
    // How long a connection is watched before its pace counts. Past it, when slots or memory are
    // short, a connection that at its pace since its current phase began would need more than a
    // second to move what it holds (its slot counting as 4 KiB) gives way, the slowest first.
    int graceMs = 500;
    // The grace of a connection that has sent nothing yet: its client has just connected, and is
    // about to send.
    int firstByteGraceMs = 2000;
    // How long a connection that is done is drained, once nothing else moves, before it is cut, so
    // that the client reads the last answer instead of a reset.
    int lingerMs = 2000;
};

} // namespace quarnel::api::http
