/*
 * Runs requests over one stream to the directory, one turn at a time, and matches the frames that
 * come back to what was asked. transact() and greet() both go through request(), which sends a
 * frame and leaves the reading to awaitReply(). A greeting queued by greetAhead() is recorded in
 * mAhead, so the next request expects two replies, the greeting's first. Attach frames met on the
 * way are stored until takeAttached(). After handOver(), request() refuses to touch the stream.
 */
#include "kestle/objects/directory_connection.h"

#include <fcntl.h>
#include <sys/socket.h>

#include "kestle/base/deadline.h"
#include "kestle/objects/directory_client.h"
#include "kestle/objects/reply.h"
#include "kestle/wire/limits.h"
#include "kestle/wire/protocol.h"

namespace kestle {

namespace {

// Written only by goodGreeting() and not reset by a later greeting that succeeds. Relaxed order is
// enough, as no other data is published with it.
std::atomic<int32_t> gOtherVersion{0};

Parcel greeting() {
    Parcel data;
    data.writeInt32(directory::kProtocolVersion);
    return data;
}

// Whether the greeting's answer is the protocol's.
bool goodGreeting(status_t status, const Parcel& reply) {
    int32_t version;
    // A failed status short-circuits the read, so `version` is used only once it is set, and
    // gOtherVersion keeps its value when no number came.
    if (status != OK || reply.readInt32(&version) != OK) {
        return false;
    }
    if (version != directory::kProtocolVersion) {
        gOtherVersion.store(version, std::memory_order_relaxed);
        return false;
    }
    return true;
}

}  // namespace

int32_t refusedDirectoryVersion() {
    return gOtherVersion.load(std::memory_order_relaxed);
}

status_t DirectoryConnection::transact(uint32_t object, uint32_t code, const Parcel& data,
                                       Parcel* reply, uint32_t flags, UniqueFd* fd, int timeoutMs) {
    return request(object, code, data, reply, flags, fd,
                   timeoutMs >= 0 ? deadlineIn(timeoutMs) : Clock::time_point::max());
}

bool DirectoryConnection::greet(Clock::time_point deadline) {
    Parcel reply;
    const status_t status = request(directory::kObject, directory::kHello, greeting(), &reply, 0,
                                    nullptr, deadline);
    return reply.error() == OK && goodGreeting(status, reply);
}

status_t DirectoryConnection::greetAhead(Clock::time_point deadline) {
    const Parcel data = greeting();
    Turn turn(*this);
    // The pending flag can stand for one owed reply only, so a second greeting is refused until
    // the first is answered.
    if (mAhead.pending || dead()) {
        return BAD_ARGUMENT;
    }
    // Written with the next request's frame, in one write.
    mStream.hold(FrameHeader::transaction(directory::kObject, directory::kHello, 0,
                                          static_cast<uint32_t>(data.dataSize())),
                 data.data());
    mAhead = Ahead{true, deadline};
    return OK;
}

status_t DirectoryConnection::request(uint32_t object, uint32_t code, const Parcel& data,
                                      Parcel* reply, uint32_t flags, UniqueFd* fd,
                                      Clock::time_point own) {
    Call call;
    if (status_t status = begin(data, reply, own, &call); status != OK) {
        return status;
    }
    Turn turn(*this, call);
    if (!turn.held()) {
        return failReply(reply, TIMED_OUT);  // nothing was sent: still in step
    }
    // Checked under the turn, which handOver() also takes: the stream cannot change hands between
    // this check and the send.
    if (mHandedOver.load(std::memory_order_relaxed)) {
        return failReply(reply, BAD_ARGUMENT);
    }
    if (dead()) {
        return fail(DEAD_PEER, reply);
    }
    // While the greeting's answer is owed, its deadline bounds the wait too.
    const Call asked = call;
    // Example: a request without a limit, behind a greeting due in 500 ms, waits at most 500 ms;
    // once the greeting is answered, awaitReply() goes back to `asked`, without a limit.
    if (mAhead.pending && (!call.bounded || mAhead.deadline < call.deadline)) {
        call.deadline = mAhead.deadline;
        call.bounded = true;
    }
    // A failed send does not return here: its status goes on to awaitReply(), which passes it to
    // nextFrame() and finish().
    const status_t sent = send(
            FrameHeader::transaction(object, code, flags, static_cast<uint32_t>(data.dataSize())),
            nullptr, 0, data, call);
    return awaitReply(call, asked, sent, reply, fd);
}

status_t DirectoryConnection::awaitReply(Call call, const Call& own, status_t sent, Parcel* reply,
                                         UniqueFd* fd) {
    for (;;) {
        Frame frame;
        if (status_t status = nextFrame(&frame, call, sent); status != OK) {
            return failed(status, reply);
        }
        if (frame.header.kind == kAttach || frame.header.kind == kTraceAttach) {
            keepAttached(frame);
            continue;
        }
        if (frame.header.kind != kReply) {
            return failed(PROTOCOL_ERROR, reply);
        }
        // Replies carry no mark of their request, so order decides. With a greeting owed, the
        // frames attach, reply, reply are read as a link to keep, the greeting's answer and this
        // request's answer.
        if (!mAhead.pending) {
            return finish(frame, reply, fd, sent);
        }
        // The greeting's answer; the request's own comes next.
        Parcel owed;
        owed.setData(frame.payload, frame.header.size);
        mAhead.pending = false;
        if (!goodGreeting(frame.header.status(), owed)) {
            return fail(NO_DIRECTORY, reply, true);
        }
        call = own;
    }
}

status_t DirectoryConnection::failed(status_t why, Parcel* reply) {
    if (mAhead.pending) {
        // Cleared so that the greeting's failure is reported once, whatever `why` was.
        mAhead.pending = false;
        return fail(NO_DIRECTORY, reply, true);
    }
    return fail(why, reply);
}

void DirectoryConnection::keepAttached(Frame& frame) {
    if (mAttached.size() < kMaxAttachedBeforeServing) {
        mAttached.push_back(takeAttachment(frame));
        return;
    }
    // A tracer's end is not a link: it only sees it close.
    Attachment refused = takeAttachment(frame);
    if (!refused.trace) {
        refuseLink(std::move(refused.fd));
    }
}

std::vector<Attachment> DirectoryConnection::takeAttached() {
    // awaitReply() adds to mAttached under the turn, so the list is emptied under it too.
    Turn turn(*this);
    std::vector<Attachment> attached = std::move(mAttached);
    mAttached.clear();
    return attached;
}

void DirectoryConnection::handOver(bool nonBlocking) {
    Turn turn(*this);
    // Set with the turn held, so a request already under way finishes first; the release pairs
    // with the acquire in handedOver().
    mHandedOver.store(true, std::memory_order_release);
    if (nonBlocking) {
        const int flags = ::fcntl(mStream.fd(), F_GETFL);
        ::fcntl(mStream.fd(), F_SETFL, flags | O_NONBLOCK);
    }
}

pid_t DirectoryConnection::peerProcess() const {
    ucred cred{};
    socklen_t size = sizeof cred;
    return ::getsockopt(mStream.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 ? cred.pid : 0;
}

}  // namespace kestle
