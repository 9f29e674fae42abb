// DirectoryConnection: one connection to the directory. Besides plain
// requests it carries what only the directory's connections do: the
// greeting (waited for, or sent ahead of the first request so that it
// costs no round trip), the attach frames that hand this process new
// links when its names are registered on it, and the hand-over of the
// stream to a loop of its own (the host's keeper, the watches).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "kestle/objects/connection.h"

namespace kestle {

class DirectoryConnection final : public Connection {
  public:
    explicit DirectoryConnection(UniqueFd fd) : Connection(std::move(fd), true) {}

    // Sends a request and waits for its answer, as HostLink::transact does
    // (without a chain: the directory serves no chain); the attach frames
    // that come before it are kept for takeAttached().
    status_t transact(uint32_t object, uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags, UniqueFd* fd = nullptr, int timeoutMs = -1);

    // Greets the directory and waits for its answer, by `deadline` (or the
    // thread's, when sooner): true when it speaks this protocol.
    bool greet(Clock::time_point deadline);
    // Queues the greeting to go out with the next transact()'s request, in
    // one write: the directory reads both at once and answers both before
    // it writes either answer, and both are read together. When its answer
    // is not the protocol's, has not come by `deadline`, or the stream
    // fails before it comes, that transact() fails with NO_DIRECTORY and
    // the connection is dead.
    status_t greetAhead(Clock::time_point deadline);

    // Connections handed to this process while it waited for an answer,
    // each with whom the directory made it for; the host loop takes them.
    std::vector<Attachment> takeAttached();

    // Gives the stream to a loop of its own: waits for a request in
    // flight, then every later transact() fails with BAD_ARGUMENT at once
    // and handedOver() is true, so that a caller can use another
    // connection. `nonBlocking`: reads too return at once from then on.
    void handOver(bool nonBlocking = false);
    bool handedOver() const { return mHandedOver.load(std::memory_order_acquire); }
    // The stream, for the loop it was handed over to alone.
    FrameStream& handedStream() { return mStream; }

    // The directory process, as the kernel reported it at connect; 0 when
    // it cannot tell.
    pid_t peerProcess() const;

  private:
    status_t request(uint32_t object, uint32_t code, const Parcel& data, Parcel* reply,
                     uint32_t flags, UniqueFd* fd, Clock::time_point own);
    // Reads up to the request's answer, and the greeting's before it
    // (`call` is bounded by both until that comes, `own` by the request's).
    status_t awaitReply(Call call, const Call& own, status_t sent, Parcel* reply, UniqueFd* fd);
    // A failure before the greeting's answer came is the greeting's.
    status_t failed(status_t why, Parcel* reply);
    void keepAttached(Frame& frame);

    // Under the turn on the stream.
    std::vector<Attachment> mAttached;
    // The greeting's answer, owed ahead of the next request's.
    struct Ahead {
        bool pending = false;
        Clock::time_point deadline;
    } mAhead;
    std::atomic<bool> mHandedOver{false};
};

}  // namespace kestle
