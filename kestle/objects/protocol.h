// The directory's transactions. The directory is object 0 on every
// connection to its socket; docs/protocol.md describes each exchange.
#pragma once

#include <cstdint>

namespace kestle::directory {

inline constexpr uint32_t kObject = 0;
// 2: calls to hosts carry their chain's context (the KTXC frame).
inline constexpr int32_t kProtocolVersion = 2;

enum Code : uint32_t {
    // data: int32 version. reply: int32 version, the directory's own; a
    // peer of another version is dropped after this answer.
    kHello = 1,
    // data: string name, int32 object. reply: int32 host id of the caller.
    kRegister = 2,
    // data: string name. flags: kFindNewLink to ask for a fresh connection.
    // reply: int32 host id, int32 object; a descriptor when a new
    // connection to that host comes with it.
    kFind = 3,
    // data: string after, or null for the first page.
    // reply: int32 count, count strings, int32 1 when more pages follow.
    kList = 4,
    // data: string name, int32 timeout in ms (0 or more). reply: empty,
    // status OK once the name is registered (at once when it is), TIMED_OUT
    // at the deadline. The connection answers nothing else meanwhile.
    kWait = 5,
};

inline constexpr uint32_t kFindNewLink = 1;

}  // namespace kestle::directory
