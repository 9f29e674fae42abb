#include "kestle/objects/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "kestle/TextOutput.h"
#include "kestle/base/deadline.h"
#include "kestle/base/standard_fds.h"
#include "kestle/objects/call_context.h"
#include "kestle/objects/chains.h"
#include "kestle/objects/reply.h"
#include "kestle/wire/limits.h"

namespace kestle {

Connection::Connection(UniqueFd fd, bool acceptFds)
    : mStream(std::move(fd), acceptFds), mToHost(!acceptFds) {
    // Reads block (a caller has nothing else to do), but a send must not:
    // a peer that does not read would hold the caller past its deadline.
    mStream.sendWithoutWaiting();
}

status_t Connection::fail(status_t status, Parcel* reply, bool fatal) {
    failReply(reply, status);
    if (fatal || status == DEAD_PEER || status == PROTOCOL_ERROR || status == TIMED_OUT) {
        // The stream is no longer in step with the peer; nothing more can
        // be said on it. Shutting it down tells the peer at once, even
        // while this object lives on in a handle.
        if (!mDead.load(std::memory_order_relaxed)) {
            mDeath.store(status, std::memory_order_relaxed);
            mDead.store(true, std::memory_order_release);
        }
        ::shutdown(mStream.fd(), SHUT_RDWR);
    }
    return status;
}

status_t Connection::wait(short events, bool bounded, Clock::time_point deadline, ChainWait* chain,
                          int callerLink) {
    for (;;) {
        int waitMs = -1;
        if (bounded) {
            Clock::time_point now = Clock::now();
            if (now >= deadline) {
                return TIMED_OUT;
            }
            waitMs = msUntil(deadline, now);
        }
        // Besides the stream: calls of this thread's chain handed to it, and
        // the link of the call it serves, whose hang-up ends the wait.
        pollfd p[3] = {{mStream.fd(), events, 0}, {-1, POLLIN, 0}, {-1, POLLRDHUP, 0}};
        if (chain != nullptr) {
            p[1].fd = chain->fd();
        }
        p[2].fd = callerLink;
        lock_checks::mayBlock("poll");
        int ready = ::poll(p, 3, waitMs);
        if (ready < 0 && errno != EINTR) {
            return UNKNOWN_ERROR;
        }
        if (ready <= 0) {
            continue;
        }
        if (p[1].revents != 0) {
            chain->serveHanded();
        }
        if (p[0].revents != 0) {
            return OK;  // readable, writable, or closed: the next read or write tells
        }
        if ((p[2].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            return kCallerGone;
        }
    }
}

status_t Connection::transact(uint32_t object, uint32_t code, const Parcel& data, Parcel* reply,
                              uint32_t flags, UniqueFd* fd, int timeoutMs) {
    if (data.error() != OK) {
        return fail(data.error(), reply);
    }
    if (data.dataSize() > kMaxParcelSize) {
        return fail(TOO_LARGE, reply);
    }
    Clock::time_point deadline;
    bool bounded = callDeadline(&deadline);
    if (timeoutMs >= 0) {
        Clock::time_point own = deadlineIn(timeoutMs);
        if (!bounded || own < deadline) {
            deadline = own;
        }
        bounded = true;
    }
    if (bounded && Clock::now() >= deadline) {
        // Past it already: nothing is sent, so the stream stays in step.
        return failReply(reply, TIMED_OUT);
    }
    // What the program printed must be visible while it waits.
    tout.flush();

    if (!acquire(bounded, deadline)) {
        // Nothing was sent: the stream is still in step.
        return failReply(reply, TIMED_OUT);
    }
    struct Turn {
        Connection* self;
        ~Turn() { self->release(); }
    } turn{this};
    if (mHandedOver.load(std::memory_order_relaxed)) {
        return failReply(reply, BAD_ARGUMENT);
    }
    if (mDead.load(std::memory_order_relaxed)) {
        return fail(DEAD_PEER, reply);
    }
    // While a reply is owed ahead of this one, its deadline bounds the wait
    // too, and any failure before it comes is its failure.
    const Clock::time_point ownDeadline = deadline;
    const bool ownBounded = bounded;
    bool ahead = mAhead.pending;
    if (ahead && (!bounded || mAhead.deadline < deadline)) {
        deadline = mAhead.deadline;
        bounded = true;
    }
    auto failed = [&](status_t why) {
        if (ahead) {
            mAhead.pending = false;
            return fail(mAhead.failure, reply, true);
        }
        return fail(why, reply);
    };
    // A call to a host carries its chain's context; the directory gets
    // plain requests.
    ChainContext context;
    const bool chained = mToHost && CallFrames::outgoing(&context, hostingInProcess());
    const int callerLink = mToHost ? CallFrames::callerLink() : -1;
    if (mToHost && CallFrames::callerGone()) {
        // The chain has ended: no further hop. Nothing was sent.
        return failReply(reply, TIMED_OUT);
    }
    ChainWait chainWait(chained ? context.chain : 0);
    ChainWait* chain = chainWait.active() ? &chainWait : nullptr;
    const bool watching = chain != nullptr || callerLink >= 0;
    status_t status;
    if (chained) {
        uint8_t wire[kCallContextSize];
        encodeContext(context, wire);
        FrameHeader header =
                FrameHeader::chainCall(object, code, flags, static_cast<uint32_t>(data.dataSize()));
        status = mStream.send(header, wire, sizeof wire, data.data());
    } else {
        FrameHeader header = FrameHeader::transaction(object, code, flags,
                                                      static_cast<uint32_t>(data.dataSize()));
        status = mStream.send(header, data.data());
    }
    while (status == OK && mStream.pendingOutput() > 0) {
        status = wait(POLLOUT, bounded, deadline, chain, callerLink);
        if (status == OK) {
            status = mStream.flush();
        }
    }
    if (status == kCallerGone) {
        return failed(TIMED_OUT);
    }
    // A peer that is gone may have answered before it went (a host that
    // refuses a link writes one reply and closes it): what it wrote is all
    // here already, so it is read without waiting.
    const status_t sent = status;
    for (;;) {
        Frame frame;
        bool got = false;
        status = mStream.next(&frame, &got);
        if (status != OK) {
            return failed(status);
        }
        if (!got) {
            if (sent != OK) {
                pollfd p{mStream.fd(), POLLIN, 0};
                if (::poll(&p, 1, 0) <= 0) {
                    return failed(sent);
                }
            } else if (bounded || watching) {
                status = wait(POLLIN, bounded, deadline, chain, callerLink);
                if (status == kCallerGone) {
                    // Its caller gave up: so does this hop, and closing the
                    // link tells the next one.
                    return failed(TIMED_OUT);
                }
                if (status != OK) {
                    return failed(status);
                }
            }
            status = mStream.receive();
            if (status != OK) {
                return failed(sent != OK ? sent : status);
            }
            continue;
        }
        if (frame.header.kind == kAttach || frame.header.kind == kTraceAttach) {
            if (mAttached.size() >= kMaxAttachedBeforeServing) {
                // A tracer's end is not a link: it only sees it close.
                Attachment refused = takeAttachment(frame);
                if (!refused.trace) {
                    refuseLink(std::move(refused.fd));
                }
            } else {
                mAttached.push_back(takeAttachment(frame));
            }
            continue;
        }
        if (frame.header.kind != kReply) {
            return failed(PROTOCOL_ERROR);
        }
        if (ahead) {
            // The reply owed ahead; this call's own comes next.
            Parcel owed;
            owed.setData(frame.payload, frame.header.size);
            ahead = false;
            mAhead.pending = false;
            if (!mAhead.check(frame.header.status(), owed)) {
                return fail(mAhead.failure, reply, true);
            }
            deadline = ownDeadline;
            bounded = ownBounded;
            continue;
        }
        reply->clear();
        reply->setData(frame.payload, frame.header.size);
        if (fd != nullptr) {
            *fd = std::move(frame.fd);
        }
        mStream.trim();
        if (sent != OK && !mDead.load(std::memory_order_relaxed)) {
            // Answered, but nothing more can be said on it.
            mDeath.store(sent, std::memory_order_relaxed);
            mDead.store(true, std::memory_order_release);
        }
        mAnswered.store(true, std::memory_order_release);
        return frame.header.status();
    }
}

status_t Connection::sendAhead(uint32_t object, uint32_t code, const Parcel& data,
                               Clock::time_point deadline, AheadCheck check, status_t failure) {
    if (data.error() != OK || data.dataSize() > kMaxParcelSize) {
        return BAD_ARGUMENT;
    }
    acquire(false, Clock::time_point());
    struct Turn {
        Connection* self;
        ~Turn() { self->release(); }
    } turn{this};
    if (mAhead.pending || mDead.load(std::memory_order_relaxed)) {
        return BAD_ARGUMENT;
    }
    FrameHeader header =
            FrameHeader::transaction(object, code, 0, static_cast<uint32_t>(data.dataSize()));
    // Written with the next call's frame, in one write: the peer reads both
    // at once and answers both before it writes either answer.
    mStream.hold(header, data.data());
    mAhead = Ahead{true, deadline, check, failure};
    return OK;
}

bool Connection::acquire(bool bounded, Clock::time_point deadline) {
    MutexLock hold(mLock);
    while (mInUse) {
        if (!bounded) {
            mFree.wait(mLock);
        } else if (!mFree.waitUntil(mLock, deadline) && mInUse) {
            return false;
        }
    }
    mInUse = true;
    return true;
}

void Connection::release() {
    {
        MutexLock hold(mLock);
        mInUse = false;
    }
    mFree.notifyOne();
}

std::vector<Attachment> Connection::takeAttached() {
    acquire(false, Clock::time_point());
    std::vector<Attachment> attached = std::move(mAttached);
    mAttached.clear();
    release();
    return attached;
}

void Connection::handOver() {
    acquire(false, Clock::time_point());
    mHandedOver.store(true, std::memory_order_release);
    release();
}

}  // namespace kestle
