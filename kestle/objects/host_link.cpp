/*
 * Sends one transaction over a link and blocks until its reply is in. transact settles the
 * deadline, takes the link's turn, adds the chain context if there is one and sends; awaitReply
 * then reads frames up to the reply. One Call carries the deadline, caller link and chain wait
 * through these steps.
 */
#include "kestle/objects/host_link.h"

#include "kestle/base/deadline.h"
#include "kestle/objects/call_context.h"
#include "kestle/objects/chains.h"
#include "kestle/objects/reply.h"

namespace kestle {

status_t HostLink::transact(uint32_t object, uint32_t code, const Parcel& data, Parcel* reply,
                            uint32_t flags, UniqueFd* fd, int timeoutMs) {
    Call call;
    // A negative timeoutMs becomes the latest time point, so it can never be the sooner bound; 0
    // still counts as a bound.
    const Clock::time_point own = timeoutMs >= 0 ? deadlineIn(timeoutMs) : Clock::time_point::max();
    if (status_t status = begin(data, reply, own, &call); status != OK) {
        return status;
    }
    Turn turn(*this, call);
    if (!turn.held()) {
        return failReply(reply, TIMED_OUT);  // nothing was sent: still in step
    }
    // Asked only once the turn is held: the call before this one may have ended the link during
    // the wait.
    if (dead()) {
        return fail(DEAD_PEER, reply);
    }
    ChainContext context;
    const bool chained = CallFrames::outgoing(&context, hostingInProcess());
    call.callerLink = CallFrames::callerLink();
    if (CallFrames::callerGone()) {
        // The chain has ended: no further hop. Nothing was sent.
        return failReply(reply, TIMED_OUT);
    }
    // Set up before the send, because a call of the chain can come back to this process as soon as
    // the host has the frame.
    ChainWait chainWait(chained ? context.chain : 0);
    call.chain = chainWait.active() ? &chainWait : nullptr;
    const uint32_t size = static_cast<uint32_t>(data.dataSize());
    status_t sent;
    if (chained) {
        uint8_t wire[kCallContextSize];
        encodeContext(context, wire);
        sent = send(FrameHeader::chainCall(object, code, flags, size), wire, sizeof wire, data,
                    call);
    } else {
        sent = send(FrameHeader::transaction(object, code, flags, size), nullptr, 0, data, call);
    }
    if (sent == kCallerGone) {
        return fail(TIMED_OUT, reply);
    }
    // Any other send failure is not returned here but goes along in `sent`, as a reply may still
    // be there to read.
    return awaitReply(call, sent, reply, fd);
}

status_t HostLink::awaitReply(const Call& call, status_t sent, Parcel* reply, UniqueFd* fd) {
    for (;;) {
        Frame frame;
        if (status_t status = nextFrame(&frame, call, sent); status != OK) {
            return fail(status, reply);
        }
        if (frame.header.kind == kReply) {
            return finish(frame, reply, fd, sent);
        }
        if (frame.header.kind != kAttach && frame.header.kind != kTraceAttach) {
            return fail(PROTOCOL_ERROR, reply);
        }
        // A host has no links to hand over, and this side takes no
        // descriptors: such a frame carries nothing, and goes.
    }
}

}  // namespace kestle
