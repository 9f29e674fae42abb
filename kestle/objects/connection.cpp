#include "kestle/objects/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "kestle/TextOutput.h"
#include "kestle/base/deadline.h"
#include "kestle/objects/call_context.h"
#include "kestle/objects/chains.h"
#include "kestle/objects/reply.h"
#include "kestle/wire/limits.h"

namespace kestle {

Connection::Connection(UniqueFd fd, bool acceptFds) : mStream(std::move(fd), acceptFds) {
    // Reads block (a caller has nothing else to do), but a send must not:
    // a peer that does not read would hold the caller past its deadline.
    mStream.sendWithoutWaiting();
}

void Connection::end(status_t why) {
    if (!mDead.load(std::memory_order_relaxed)) {
        mDeath.store(why, std::memory_order_relaxed);
        mDead.store(true, std::memory_order_release);
    }
}

status_t Connection::fail(status_t status, Parcel* reply, bool fatal) {
    failReply(reply, status);
    if (fatal || status == DEAD_PEER || status == PROTOCOL_ERROR || status == TIMED_OUT) {
        // The stream is no longer in step with the peer; nothing more can
        // be said on it. Shutting it down tells the peer at once, even
        // while this object lives on in a handle.
        end(status);
        ::shutdown(mStream.fd(), SHUT_RDWR);
    }
    return status;
}

status_t Connection::begin(const Parcel& data, Parcel* reply, Clock::time_point own, Call* call) {
    if (data.error() != OK) {
        return fail(data.error(), reply);
    }
    if (data.dataSize() > kMaxParcelSize) {
        return fail(TOO_LARGE, reply);
    }
    call->bounded = callDeadline(&call->deadline);
    if (own != Clock::time_point::max()) {
        if (!call->bounded || own < call->deadline) {
            call->deadline = own;
        }
        call->bounded = true;
    }
    if (call->bounded && Clock::now() >= call->deadline) {
        // Past it already: nothing is sent, so the stream stays in step.
        return failReply(reply, TIMED_OUT);
    }
    tout.flush();
    return OK;
}

status_t Connection::wait(short events, const Call& call) {
    for (;;) {
        int waitMs = -1;
        if (call.bounded) {
            Clock::time_point now = Clock::now();
            if (now >= call.deadline) {
                return TIMED_OUT;
            }
            waitMs = msUntil(call.deadline, now);
        }
        // Besides the stream: calls of this thread's chain handed to it, the
        // link of the call it serves, whose hang-up ends the wait, and the
        // links this thread would read, were it free.
        pollfd p[4] = {
                {mStream.fd(), events, 0}, {-1, POLLIN, 0}, {-1, POLLRDHUP, 0}, {-1, POLLIN, 0}};
        if (call.chain != nullptr) {
            p[1].fd = call.chain->fd();
            p[3].fd = call.chain->seatFd();
        }
        p[2].fd = call.callerLink;
        lock_checks::mayBlock("poll");
        int ready = ::poll(p, 4, waitMs);
        if (ready < 0 && errno != EINTR) {
            return UNKNOWN_ERROR;
        }
        if (ready <= 0) {
            continue;
        }
        if (p[3].revents != 0) {
            call.chain->seatReady();
        }
        if (p[1].revents != 0) {
            call.chain->serveHanded();
        }
        if (p[0].revents != 0) {
            return OK;  // readable, writable, or closed: the next read or write tells
        }
        if ((p[2].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            return kCallerGone;
        }
    }
}

status_t Connection::send(const FrameHeader& header, const uint8_t* prefix, size_t prefixSize,
                          const Parcel& data, const Call& call) {
    status_t status = prefixSize > 0 ? mStream.send(header, prefix, prefixSize, data.data())
                                     : mStream.send(header, data.data());
    while (status == OK && mStream.pendingOutput() > 0) {
        status = wait(POLLOUT, call);
        if (status == OK) {
            status = mStream.flush();
        }
    }
    return status;
}

status_t Connection::nextFrame(Frame* frame, const Call& call, status_t sent) {
    const bool watching = call.chain != nullptr || call.callerLink >= 0;
    for (;;) {
        bool got = false;
        if (status_t status = mStream.next(frame, &got); status != OK || got) {
            return status;
        }
        if (sent != OK) {
            // A peer that is gone may have answered before it went (a host
            // that refuses a link writes one reply and closes it): what it
            // wrote is all here already, so it is read without waiting.
            pollfd p{mStream.fd(), POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) {
                return sent;
            }
        } else if (call.bounded || watching) {
            status_t status = wait(POLLIN, call);
            if (status == kCallerGone) {
                // Its caller gave up: so does this hop, and closing the link
                // tells the next one.
                return TIMED_OUT;
            }
            if (status != OK) {
                return status;
            }
        }
        if (status_t status = mStream.receive(); status != OK) {
            return sent != OK ? sent : status;
        }
    }
}

status_t Connection::finish(Frame& frame, Parcel* reply, UniqueFd* fd, status_t sent) {
    reply->clear();
    reply->setData(frame.payload, frame.header.size);
    if (fd != nullptr) {
        *fd = std::move(frame.fd);
    }
    mStream.trim();
    if (sent != OK) {
        end(sent);  // answered, but nothing more can be said on it
    }
    mAnswered.store(true, std::memory_order_release);
    return frame.header.status();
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

}  // namespace kestle
