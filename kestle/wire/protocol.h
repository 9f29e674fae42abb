// The directory's transactions. The directory is object 0 on every
// connection to its socket; docs/protocol.md describes each exchange.
#pragma once

#include <cstdint>

namespace kestle::directory {

inline constexpr uint32_t kObject = 0;
// 2: calls to hosts carry their chain's context (the KTXC frame).
// 3: hosts take tracers' ends (the KTTR frame) on their registration.
inline constexpr int32_t kProtocolVersion = 3;

enum Code : uint32_t {
    // data: int32 version. reply: int32 version, the directory's own; a
    // peer of another version is dropped after this answer.
    kHello = 1,
    // data: string name, int32 object. reply: int32 host id of the caller.
    kRegister = 2,
    // data: string name. flags: kFindNewLink to ask for a fresh connection,
    // kFindNoLink to make none (the asker only wants to know). reply: int32
    // host id, int32 object, then the hosting process: int32 pid, int32 low
    // and int32 high word of its start time; a descriptor when a new
    // connection to that host comes with it.
    kFind = 3,
    // data: string after, or null for the first page.
    // reply: int32 count, count strings, int32 1 when more pages follow.
    kList = 4,
    // data: string name, int32 timeout in ms (0 or more). reply: empty,
    // status OK once the name is registered (at once when it is), TIMED_OUT
    // at the deadline. The connection answers nothing else meanwhile.
    // flags: kWaitReserved to wait only while the name is reserved.
    kWait = 5,
    // data: string name, or null for every name. reply: int32 low and
    // int32 high word of the number of the last event so far. Then event
    // frames (replies nobody asked for) follow on the connection: int32
    // kind (WatchEvent), int32 low and int32 high word of its number (0
    // for what a snapshot reports), string name (null for the end of the
    // snapshot of every name), int32 pid, int32 uid. A connection that
    // watches sends nothing but watches; one that holds names watches none.
    kWatch = 6,
    // data: int32 bytes of each call's data and reply to show (0 to
    // kMaxTraceDataBytes), int32 count, count strings (0: every name).
    // reply: empty. Then trace frames (replies nobody asked for), one per
    // name that is or becomes registered: string name, int32 pid and
    // int32 uid of its host, and a descriptor, the tracer's end of a
    // SOCK_SEQPACKET pair whose other end went to the host. A connection
    // that traces sends nothing more; one that holds names traces none.
    kTrace = 7,
};

inline constexpr uint32_t kFindNewLink = 1;
// A find that makes no link, whatever the asker holds: the answer alone.
// Directories from before it ignore the bit and may send a link anyway.
inline constexpr uint32_t kFindNoLink = 2;
// A wait answered OK once the name is registered, or NO_SUCH_NAME as soon
// as it is neither registered nor reserved for the process that held it.
inline constexpr uint32_t kWaitReserved = 1;

enum WatchEvent : int32_t {
    kEventRegistered = 1,  // the name is registered by pid (owner uid)
    kEventLeft = 2,        // the name of pid left (or its reservation lapsed)
    kEventReserved = 3,    // in a snapshot: kept for pid after a restart
    kEventCurrent = 4,     // the snapshot of the name (null: every name) is whole
    kEventLost = 5,        // fell behind: events since the number given were lost;
                           // a new snapshot follows
};

}  // namespace kestle::directory
