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

// Bytes the directory holds for one user: reply data its connections have
// not read yet plus unfinished requests. A user over it is not read from
// until its connections drain, so a client that never reads cannot make the
// daemon buffer without bound.
inline constexpr size_t kMaxPendingBytesPerUser = 64 * 1024 * 1024;

// Names one host process may register: bounds the directory's memory per
// process (at most about 600 bytes a name).
inline constexpr size_t kMaxNamesPerHost = 65536;

// New connections handed to one host that it has not taken yet. Each holds a
// descriptor in the directory, so a host that stops reading cannot make the
// directory run out of them.
inline constexpr size_t kMaxPendingLinksPerHost = 1024;

// How long a new client waits for the directory's first answer before it
// decides that nothing speaking the protocol is there.
inline constexpr int kHelloTimeoutMs = 5000;

}  // namespace kestle
