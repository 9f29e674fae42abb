// Status codes of the kestle platform.
//
// Every operation that can fail returns a status_t: 0 for success and a
// negative value naming what went wrong, so that a caller can tell "the peer
// is gone" from "the peer refused" without parsing text. A service may also
// return a status of its own (any other value); statusText() renders those
// as "status N".
#pragma once

#include <cstdint>

namespace kestle {

using status_t = int32_t;

enum : status_t {
    OK = 0,
    UNKNOWN_ERROR = -1,      // an unexpected local failure (a system call that should not fail)
    DEAD_PEER = -2,          // the other end closed or died before answering
    UNKNOWN_CODE = -3,       // the object has no handler for the transaction code
    BAD_DATA = -4,           // malformed bytes: a read past the end, a bad length, no terminator
    TOO_LARGE = -5,          // a parcel over the 1 MiB transaction limit
    PERMISSION_DENIED = -6,  // the peer's user may not do this
    NO_SUCH_NAME = -7,       // no service is registered under the name
    PROTOCOL_ERROR = -8,     // the peer broke the framing or sent an unexpected frame
    NAME_TAKEN = -9,         // a live process already holds the name
    INVALID_NAME = -10,      // the name breaks the naming rules
    OVER_LIMIT = -11,        // a per-user or per-connection limit was reached
    NO_DIRECTORY = -12,      // nothing that speaks the protocol answers at the directory address
    BAD_ARGUMENT = -13,      // the caller passed something the operation does not accept
    TIMED_OUT = -14,         // the call's deadline passed before the answer came
};

// A short lowercase text for a status, for messages and for parcel
// rendering ("dead peer", "too large", ...). Never null. Statuses outside the
// table give "status N"; the text then lives in a per-thread buffer that the
// next call overwrites.
const char* statusText(status_t status);

}  // namespace kestle
