#include "kestle/objects/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "kestle/TextOutput.h"

namespace kestle {

UniqueFd connectUnix(const char* path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof addr.sun_path) {
        return UniqueFd();
    }
    std::memcpy(addr.sun_path, path, length + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return UniqueFd();
    }
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    return rc == 0 ? std::move(fd) : UniqueFd();
}

status_t Connection::fail(status_t status, Parcel* reply) {
    reply->clear();
    reply->setError(status);
    if (status == DEAD_PEER || status == PROTOCOL_ERROR) {
        // The stream is no longer in step with the peer; nothing more can
        // be said on it.
        mDead = true;
    }
    return status;
}

status_t Connection::transact(uint32_t object, uint32_t code, const Parcel& data, Parcel* reply,
                              uint32_t flags, UniqueFd* fd, int timeoutMs) {
    if (data.error() != OK) {
        return fail(data.error(), reply);
    }
    if (data.dataSize() > kMaxParcelSize) {
        return fail(TOO_LARGE, reply);
    }
    // What the program printed must be visible while it waits.
    tout.flush();

    std::lock_guard<std::mutex> hold(mLock);
    if (mDead) {
        return fail(DEAD_PEER, reply);
    }
    FrameHeader header{kTransaction, object, code, flags, static_cast<uint32_t>(data.dataSize())};
    status_t status = mStream.send(header, data.data());
    while (status == OK && mStream.pendingOutput() > 0) {
        // Only a socket with a send timeout or O_NONBLOCK gets here.
        status = mStream.flush();
    }
    if (status != OK) {
        return fail(status, reply);
    }
    for (;;) {
        Frame frame;
        bool got = false;
        status = mStream.next(&frame, &got);
        if (status != OK) {
            return fail(status, reply);
        }
        if (!got) {
            if (timeoutMs >= 0) {
                pollfd p{mStream.fd(), POLLIN, 0};
                int ready;
                do {
                    ready = ::poll(&p, 1, timeoutMs);
                } while (ready < 0 && errno == EINTR);
                if (ready <= 0) {
                    return fail(PROTOCOL_ERROR, reply);
                }
            }
            status = mStream.receive();
            if (status != OK) {
                return fail(status, reply);
            }
            continue;
        }
        if (frame.header.kind == kAttach) {
            mAttached.push_back(std::move(frame.fd));
            continue;
        }
        if (frame.header.kind != kReply) {
            return fail(PROTOCOL_ERROR, reply);
        }
        reply->clear();
        reply->setData(frame.payload, frame.header.size);
        if (fd != nullptr) {
            *fd = std::move(frame.fd);
        }
        mStream.trim();
        return static_cast<status_t>(frame.header.a);
    }
}

std::vector<UniqueFd> Connection::takeAttached() {
    std::lock_guard<std::mutex> hold(mLock);
    return std::move(mAttached);
}

}  // namespace kestle
