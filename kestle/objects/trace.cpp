#include "kestle/objects/trace.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "kestle/base/mutex.h"
#include "kestle/base/unique_fd.h"
#include "kestle/wire/limits.h"
#include "kestle/wire/trace_record.h"

namespace kestle::tracing {

std::atomic<int> gTracers{0};

namespace {

struct Tracer {
    UniqueFd fd;
    const IKestle* object = nullptr;
    pid_t pid = 0;
    uint32_t bytes = 0;
    std::atomic<uint32_t> dropped{0};  // records not written since the last one that was
};

using List = std::vector<std::shared_ptr<Tracer>>;

// Writers take a copy of the pointer and write without the lock; a change
// makes a new list, so a tracer's descriptor closes once the last writer
// holding the old list is done with it.
struct Registry {
    Mutex lock{LockRank::kTracers, "tracing::Registry::lock"};
    std::shared_ptr<const List> list KESTLE_GUARDED_BY(lock) = std::make_shared<const List>();
};

// Never destroyed: pool threads may answer calls past the end of main.
Registry& registry() {
    static Registry* all = new Registry;
    return *all;
}

int64_t clockNs(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// When a call was answered, as the tracer shows it.
int64_t wallNs() {
    return clockNs(CLOCK_REALTIME);
}

// One record of `kind` without data; false when it did not fit.
bool sendBare(int fd, uint32_t kind, status_t status) {
    TraceRecord record;
    record.kind = kind;
    record.status = status;
    record.timeNs = wallNs();
    uint8_t header[kTraceHeaderSize];
    encodeTraceHeader(record, 0, 0, header);
    return ::send(fd, header, sizeof header, MSG_DONTWAIT | MSG_NOSIGNAL) ==
           static_cast<ssize_t>(sizeof header);
}

bool hungUp(int fd) {
    pollfd p{fd, 0, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

void remove(const Tracer* gone) {
    Registry& r = registry();
    MutexLock hold(r.lock);
    auto next = std::make_shared<List>();
    for (const auto& t : *r.list) {
        if (t.get() != gone) {
            next->push_back(t);
        }
    }
    if (next->size() != r.list->size()) {
        gTracers.fetch_sub(1, std::memory_order_relaxed);
        r.list = std::move(next);
    }
}

}  // namespace

int64_t nowNs() {
    return clockNs(CLOCK_MONOTONIC);
}

void attach(Attachment attachment, const IKestle* object) {
    if (!attachment.fd.valid()) {
        return;
    }
    const int fd = attachment.fd.get();
    // Only records go out: nothing the tracer writes is kept for it.
    ::shutdown(fd, SHUT_RD);
    const uid_t uid = attachment.ask.tracer.uid;
    if (object == nullptr) {
        sendBare(fd, kTraceRefused, BAD_ARGUMENT);
        return;
    }
    // Judged by the uid this process has now: one that changed it since it
    // registered answers for what it is.
    if (uid != 0 && uid != ::geteuid()) {
        sendBare(fd, kTraceRefused, PERMISSION_DENIED);
        return;
    }
    int size = static_cast<int>(kTraceBufferBytes);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    auto tracer = std::make_shared<Tracer>();
    tracer->object = object;
    tracer->pid = attachment.ask.tracer.pid;
    tracer->bytes =
            static_cast<uint32_t>(std::min<size_t>(attachment.ask.bytes, kMaxTraceDataBytes));
    tracer->fd = std::move(attachment.fd);
    Registry& r = registry();
    MutexLock hold(r.lock);
    auto next = std::make_shared<List>();
    for (const auto& t : *r.list) {
        // The same tracer again (after the directory restarted) takes the
        // place of its old pair, so that no call shows twice; and a tracer
        // that has gone makes room.
        if ((t->pid == tracer->pid && t->object == object) || hungUp(t->fd.get())) {
            continue;
        }
        next->push_back(t);
    }
    if (next->size() >= kMaxTracersPerHost) {
        sendBare(tracer->fd.get(), kTraceRefused, OVER_LIMIT);
        return;
    }
    next->push_back(std::move(tracer));
    gTracers.fetch_add(static_cast<int>(next->size()) - static_cast<int>(r.list->size()),
                       std::memory_order_relaxed);
    r.list = std::move(next);
}

void detach(const std::vector<const IKestle*>& objects) {
    Registry& r = registry();
    MutexLock hold(r.lock);
    auto next = std::make_shared<List>();
    for (const auto& t : *r.list) {
        if (std::find(objects.begin(), objects.end(), t->object) == objects.end()) {
            next->push_back(t);
        }
    }
    gTracers.fetch_sub(static_cast<int>(r.list->size() - next->size()), std::memory_order_relaxed);
    r.list = std::move(next);
}

void answered(const Answer& a) {
    std::shared_ptr<const List> list;
    {
        Registry& r = registry();
        MutexLock hold(r.lock);
        list = r.list;
    }
    TraceRecord record;
    bool made = false;
    for (const auto& tracer : *list) {
        if (tracer->object != a.object) {
            continue;
        }
        if (!made) {
            made = true;
            record.flags = a.flags;
            record.hops = a.hops;
            record.timeNs = wallNs();
            record.handlerNs = a.handlerNs;
            record.callerUid = static_cast<uint32_t>(a.caller.uid);
            record.callerPid = static_cast<uint32_t>(a.caller.pid);
            record.originUid = static_cast<uint32_t>(a.origin.uid);
            record.originPid = static_cast<uint32_t>(a.origin.pid);
            record.code = a.code;
            record.status = a.status;
            record.dataSize = static_cast<uint32_t>(a.dataSize);
            record.replySize = static_cast<uint32_t>(a.replySize);
        }
        const uint32_t dataBytes =
                static_cast<uint32_t>(std::min<size_t>(a.dataSize, tracer->bytes));
        const uint32_t replyBytes =
                static_cast<uint32_t>(std::min<size_t>(a.replySize, tracer->bytes));
        record.dropped = tracer->dropped.exchange(0, std::memory_order_relaxed);
        uint8_t header[kTraceHeaderSize];
        encodeTraceHeader(record, dataBytes, replyBytes, header);
        iovec parts[3] = {{header, sizeof header},
                          {const_cast<uint8_t*>(a.data), dataBytes},
                          {const_cast<uint8_t*>(a.reply), replyBytes}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 3;
        if (::sendmsg(tracer->fd.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
            continue;
        }
        if (errno == EAGAIN || errno == ENOBUFS || errno == ENOMEM || errno == EINTR) {
            // Behind: this one and those it would have carried are counted.
            tracer->dropped.fetch_add(record.dropped + 1, std::memory_order_relaxed);
        } else {
            remove(tracer.get());  // the tracer has gone
        }
    }
}

}  // namespace kestle::tracing
