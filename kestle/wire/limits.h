// Every limit of the runtime, with the harm it prevents.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestle/Parcel.h"

namespace kestle {

// A service name: 1 to 255 UTF-16 units. Long enough for any reverse-domain
// name, short enough that a page of the listing holds thousands.
inline constexpr size_t kMaxNameUnits = 255;

// A frame's payload is one parcel, so a header announcing more than
// kMaxParcelSize is a broken or hostile peer: it is dropped before a byte of
// the payload is buffered.
inline constexpr size_t kMaxFramePayload = kMaxParcelSize;

// Descriptors that may wait in one connection's receive queue. The protocol
// passes at most one per frame, so more means a misbehaving peer.
inline constexpr size_t kMaxQueuedFds = 16;

// Connections one user may hold open to the directory at once. Each costs a
// descriptor and a few hundred bytes, so this bounds what one user can take
// from the daemon's descriptor table; well above what a busy device needs.
inline constexpr size_t kMaxConnectionsPerUser = 4096;

// Bytes the directory, and each host, holds for one user: reply data its
// connections have not read yet plus unfinished requests. A user over it is
// not read from until its connections drain, so a client that never reads,
// or never finishes a request, cannot make the process buffer without
// bound. A paused connection costs nothing; one that hangs up is dropped at
// once, paused or not, and its bytes freed, so a user that leaves is read
// again when it comes back. (A host goes on reading one link of such a user
// that is part way through a frame, while none of the user's replies wait,
// so that many large calls in flight at once do not wait on each other for
// ever: that adds at most one frame and its reply.)
inline constexpr size_t kMaxPendingBytesPerUser = 64 * 1024 * 1024;

// Refusals of one user that the directory writes to its log: the first
// kMaxRefusalLinesPerWindow in a window of kRefusalLogWindowMs from the
// first one, then a single line with the count of the rest when the window
// closes. Enough to see why a peer is refused; a user refusing itself in a
// loop, at any speed, adds at most 6 lines per 10 s to the log (with the
// 1 KiB cap on a line, under 1 KiB/s) instead of one line per refusal.
// Registrations and departures of users other than root and the daemon's
// own are bounded the same way, in windows of their own: a user that
// registers and hangs up in a loop adds at most 6 lines per 10 s. The
// daemon's own faults are always logged.
inline constexpr size_t kMaxRefusalLinesPerWindow = 5;
inline constexpr int64_t kRefusalLogWindowMs = 10000;

// The directory's record of its names (PATH.names): written at most every
// kRecordWriteIntervalMs however fast names come and go (and, for a large
// record, no more than a tenth of the loop's time), so a name held for
// that long before the directory dies is in it, and at most
// kMaxNameRecordBytes long (about 8,000 names at the length limit, 150,000
// of 20 characters; names past it are left out, with a line in the log),
// so that reading it back at start is bounded too.
inline constexpr int64_t kRecordWriteIntervalMs = 250;
inline constexpr size_t kMaxNameRecordBytes = 8 * 1024 * 1024;
// How long a restarted directory keeps each recorded name for the process
// that held it: hosts register again within about a second (they try at
// once, then after 50 ms, doubling up to 1 s), so 10 s leaves room for a
// loaded machine, and a name whose host is gone is free again soon.
inline constexpr int64_t kReservationMs = 10000;

// Names one user may watch in the directory, over all its connections (a
// watch of every name counts one). Each costs an entry that every
// registration and departure of that name looks through.
inline constexpr size_t kMaxWatchesPerUser = 16384;
// Event bytes the directory holds for one watcher that does not read.
// Past it, events are left out (never waited for), and the watcher is told
// that it lost events, and sent the state anew, once it has read half.
inline constexpr size_t kMaxWatchBacklogBytes = 64 * 1024;
// Links one user may hold to one host at once. A client process keeps at
// most kMaxLinksPerHost links per host, so this is far more than one user's
// processes need at once; it bounds the descriptors, and the few KiB of buffer each, that one
// user can take from a host. A host also gives no user more than half of
// the descriptors it has for links, so another user always finds room.
inline constexpr size_t kMaxLinksPerUser = 1024;

// Descriptors a host keeps free however many links it holds: room to take
// the next attach frame's descriptor (and so to refuse a link in words
// rather than lose it) and for what hosted objects open while they answer,
// such as their own links to other hosts.
inline constexpr size_t kHostReservedDescriptors = 32;

// Names one host process may register: bounds the directory's memory per
// process (at most about 600 bytes a name).
inline constexpr size_t kMaxNamesPerHost = 65536;
// Names one user may hold in the directory, over all its processes: what
// the per-host bound is for one process, for a user's thousands of
// connections.
inline constexpr size_t kMaxNamesPerUser = kMaxNamesPerHost;

// New connections handed to one host that it has not taken yet. Each holds a
// descriptor in the directory, so a host that stops reading cannot make the
// directory run out of them.
inline constexpr size_t kMaxPendingLinksPerHost = 1024;

// New connections a process keeps from the attach frames that come before
// it serves (while it registers its names, say). Each holds a descriptor,
// and clients may ask faster than the process registers: past this bound
// each further one is refused in words, as a host refuses a link over its
// bounds, and half of the usual 1,024 descriptors stay free.
inline constexpr size_t kMaxAttachedBeforeServing = kMaxPendingLinksPerHost / 2;

// Links sent to a connection that holds names, in replies to its own finds,
// that it may not have read yet: the attach frames it is sent also wait
// unread, so they cannot be told from unread links, and the bound is a
// few, not one. Over all such connections of one user, a bound of its own:
// each link is a socket pair in the kernel, charged to the directory.
inline constexpr size_t kMaxUnreadLinksPerHost = 16;
inline constexpr size_t kMaxUnreadLinksPerUser = 1024;

// Connections one process keeps to one host, for calls from several of its
// threads at once; a call beyond that waits for one to come free. Bounds
// what a busy client costs the host in descriptors, while leaving room for
// twice a host's default pool of serving threads.
inline constexpr size_t kMaxLinksPerHost = 8;

// Names one listing may hold. A client keeps the whole listing, so a
// directory that pages on without end (new names on every page) costs it at
// most this many names, about 140 MiB at the length limit, instead of all
// its memory. Four hosts at kMaxNamesPerHost, 26 times the 10,000 names the
// directory is built to list.
inline constexpr size_t kMaxListedNames = 4 * kMaxNamesPerHost;

// Waits for a name (the directory's wait transaction) one user may have
// pending at once. Each holds a connection, an entry the registration of
// that name looks through and one the directory's timer keeps in order,
// so this bounds what one user's waiters cost every registration and the
// loop, far below its connections; more than a boot that starts every
// service at once has waiting.
inline constexpr size_t kMaxWaitsPerUser = 256;

// Hops one chain may take, a same-process call counting as one. A chain
// that loops between processes (A forwards to B, which forwards to A) ends
// at the 33rd with OVER_LIMIT within milliseconds, instead of holding a
// thread of each host for ever; far deeper than any real chain of services.
inline constexpr uint32_t kMaxChainHops = 32;
// Calls one thread serves nested in each other (a call of its own chain
// served while it waits). Peers choose the hop counts they send, so this
// bounds a host's stack on its own; past it the call is OVER_LIMIT.
inline constexpr int kMaxNestedCalls = 32;
// Links a thread may take to one host past kMaxLinksPerHost, for calls
// nested in its own calls to that host: those links only it can free, so
// waiting for them would never end.
inline constexpr size_t kMaxNestedLinksPerHost = kMaxNestedCalls;

// Reads a host's thread makes on one link, answering what each brings,
// before the link goes back behind the other ready ones: a client that
// keeps sending cannot keep a thread from the others for long.
inline constexpr int kReadsPerTurn = 16;

// How long a host's thread may serve one link before the links of its
// seat go to threads that are free: a slow handler holds other links up
// for one to two of these, once, and the minder that looks costs a wake-up
// this often only while some thread serves.
inline constexpr int kSlowTurnMs = 10;

// Threads a host took on beyond its base (for another user, or to watch
// while its base is busy) leave after this long with nothing to do: a
// burst costs threads only while it lasts.
inline constexpr int kIdleThreadMs = 500;

// Bytes a host lets wait for one tracer (the send buffer of its end of the
// pair, which the kernel holds): some ten thousand records of calls without
// data (a small message costs the kernel about 1 KiB), so a tracer held up
// for 50 ms at 100,000 calls a second loses none. A tracer
// that falls behind by more, or stops reading, loses records
// (counted, and reported with the next record that fits) and costs the host
// this and nothing more: a host never waits for a tracer. (The kernel caps
// it at net.core.wmem_max, where that is lower.)
inline constexpr size_t kTraceBufferBytes = 4 * 1024 * 1024;
// Bytes of a call's data, and of its reply, that one record carries at
// most: enough to recognise a call, small enough that records stay small.
inline constexpr size_t kMaxTraceDataBytes = 4096;
// Tracers one host serves at once (over all its objects). Each holds a
// descriptor and up to its buffer in the kernel (64 MiB for all of them);
// past it a new one is refused.
inline constexpr size_t kMaxTracersPerHost = 16;
// Names one trace request may name; a request is one parcel, so it bounds
// nothing the frame limit does not already, but keeps the directory's
// per-tracer state small.
inline constexpr size_t kMaxTracedNames = 256;

// A connection's input buffer: a read asks for at least kMinReadBytes, so
// that a small frame and its header come in one read, and the buffer grows
// past kKeptInputBytes only as fast as bytes come, so that a header
// announcing 1 MiB and then nothing costs the bytes that came, not 1 MiB.
// An idle connection keeps at most kMinReadBytes: thousands of them each
// left with a large buffer would hold far more than any share.
inline constexpr size_t kMinReadBytes = 4096;
inline constexpr size_t kKeptInputBytes = 64 * 1024;

// Reply bytes the directory answers for one peer before it writes them: the
// replies to a peer's pipelined requests go out in one write, and a peer
// that sends many requests at once waits for its turn rather than making
// the directory hold their answers without bound.
inline constexpr size_t kHeldReplyBytes = 64 * 1024;

// Events the directory takes from epoll, and connections it accepts, in
// one turn of its loop: a burst of new clients cannot hold up the peers
// already connected for longer than one batch.
inline constexpr int kDirectoryEventsPerTurn = 128;
inline constexpr int kAcceptsPerTurn = 64;

// How long a host, or the notice thread, waits before it tries the
// directory again after a try failed: the first try at once, then from
// the first delay, doubling, up to the last, so a quick restart is caught
// within 50 ms and a long absence costs one try a second.
inline constexpr int kRetryFirstDelayMs = 50;
inline constexpr int kRetryLastDelayMs = 1000;

// The longest log line (kMaxLogLine) is in kestle/base/log.h: the log is
// below this layer.

// How long a new client may take to reach the directory: connecting (a full
// listen queue waits) and the first answer together, however the peer paces
// its bytes. Past it, nothing speaking the protocol is there.
inline constexpr int kHelloTimeoutMs = 5000;

}  // namespace kestle
