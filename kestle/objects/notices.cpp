#include "kestle/objects/notices.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "kestle/base/deadline.h"
#include "kestle/base/mutex.h"
#include "kestle/objects/retry_delays.h"
#include "kestle/wire/limits.h"
#include "kestle/wire/names.h"
#include "kestle/wire/protocol.h"

namespace kestle {

namespace {

ServiceEvent eventOf(ServiceEvent::Kind kind) {
    ServiceEvent event;
    event.kind = kind;
    return event;
}

// One watch: of a user's watcher, or of a host's death for its handles.
struct Sub {
    String16 name;  // empty: every name
    sp<ServiceWatcher> watcher;
    sp<HostLinks> host;
    bool synced = false;   // its snapshot is whole
    bool present = false;  // a host's name: seen in the snapshot for its process
    // What its snapshot reported so far: snapshots of other watches on the
    // same connection may report a name again.
    std::set<String16> reported;
};

// The watches of one directory, and the connection that carries them.
struct Line {
    // By watched name (empty: every name): an event looks up its own.
    std::map<String16, std::vector<Sub>> subs;
    std::set<String16> toAsk;            // watched, not asked for on this connection yet
    sp<DirectoryConnection> connection;  // null while there is none
    bool everConnected = false;
    // A try at once, then waits that double: a new line is tried now.
    RetryDelays retry{std::chrono::milliseconds(kRetryFirstDelayMs),
                      std::chrono::milliseconds(kRetryLastDelayMs)};
    Clock::time_point retryAt = retry.next(Clock::now());
    std::set<String16> asked;      // names asked for on this connection (empty: every name)
    std::deque<String16> answers;  // watches whose answers are to come, in order
};

class Notifier {
  public:
    static Notifier& get() {
        // Never destroyed: its thread may run until the process ends.
        static Notifier* notifier = new Notifier();
        return *notifier;
    }

    status_t add(const std::string& path, Sub sub) {
        MutexLock hold(mLock);
        if (!start()) {
            return UNKNOWN_ERROR;
        }
        Line& line = mLines[path];
        if (line.asked.count(sub.name) == 0) {
            line.toAsk.insert(sub.name);
        }
        line.subs[sub.name].push_back(std::move(sub));
        wake();
        return OK;
    }

    // Removes the watches `match` picks, of `name` alone when given.
    template <typename Match>
    bool remove(const std::string& path, const String16* name, Match match) {
        std::vector<Sub> gone;  // released outside the lock
        MutexLock hold(mLock);
        auto found = mLines.find(path);
        if (found == mLines.end()) {
            return false;
        }
        Line& line = found->second;
        auto first = name != nullptr ? line.subs.find(*name) : line.subs.begin();
        for (auto it = first; it != line.subs.end();) {
            std::vector<Sub>& subs = it->second;
            for (auto sub = subs.begin(); sub != subs.end();) {
                if (match(*sub)) {
                    gone.push_back(std::move(*sub));
                    sub = subs.erase(sub);
                } else {
                    ++sub;
                }
            }
            if (subs.empty()) {
                // The directory keeps watching it on this connection (it
                // ends with the connection); a later watch asks again, for
                // its snapshot.
                line.asked.erase(it->first);
                line.toAsk.erase(it->first);
                it = line.subs.erase(it);
            } else {
                ++it;
            }
            if (name != nullptr) {
                break;
            }
        }
        if (line.subs.empty()) {
            // Its connection closes now, not on the thread's next turn.
            mLines.erase(found);
        }
        if (!gone.empty()) {
            wake();
        }
        return !gone.empty();
    }

  private:
    struct Told {
        sp<ServiceWatcher> watcher;
        ServiceEvent event;
    };

    Notifier() = default;

    bool start() KESTLE_REQUIRES(mLock) {
        if (mStarted) {
            return true;
        }
        mWake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!mWake.valid()) {
            return false;
        }
        // Signals go to the program's own threads, not this one.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        pthread_t thread;
        const bool made = ::pthread_create(&thread, nullptr, &Notifier::main, this) == 0;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (!made) {
            return false;
        }
        ::pthread_detach(thread);
        mStarted = true;
        return true;
    }

    void wake() {
        uint64_t one = 1;
        ssize_t n = ::write(mWake.get(), &one, sizeof one);
        (void)n;
    }

    static void* main(void* self) {
        static_cast<Notifier*>(self)->run();
        return nullptr;
    }

    // Asks the directory for every watch of the line not asked yet.
    static void ask(Line& line) {
        FrameStream& stream = line.connection->handedStream();
        std::set<String16> names = std::move(line.toAsk);
        line.toAsk.clear();
        for (const String16& name : names) {
            Parcel data;
            if (name.empty()) {
                data.writeNullString16();
            } else {
                data.writeString16(name);
            }
            line.asked.insert(name);
            line.answers.push_back(name);
            // Never waits: what the socket does not take is written as the
            // directory reads (POLLOUT).
            stream.send(FrameHeader::transaction(directory::kObject, directory::kWatch, 0,
                                                 static_cast<uint32_t>(data.dataSize())),
                        data.data());
        }
    }

    // Calls f on every watch of `name`, and on every watch of every name.
    template <typename F>
    static void forWatches(Line& line, const String16& name, F f) {
        for (const String16* key : {&name, &every()}) {
            auto it = line.subs.find(*key);
            if (it != line.subs.end()) {
                for (Sub& sub : it->second) {
                    f(sub);
                }
            }
            if (name.empty()) {
                break;
            }
        }
    }
    template <typename F>
    static void forAll(Line& line, F f) {
        for (auto& [name, subs] : line.subs) {
            for (Sub& sub : subs) {
                f(sub);
            }
        }
    }
    // The key of the watches of every name. Made on first use and never
    // destroyed: a static String16 would cost every program that links
    // this (tovik too) a destructor run, and a page touched, at exit.
    static const String16& every() {
        static const String16* const kEvery = new String16;
        return *kEvery;
    }

    // The host is gone when its process is; a pid this process cannot see
    // says nothing.
    static bool processGone(pid_t pid) { return pid > 0 && ::kill(pid, 0) < 0 && errno == ESRCH; }

    // Handles what came on the line: events to tell, hosts gone. False
    // when the connection broke the protocol.
    bool read(Line& line, std::vector<Told>* told, std::vector<sp<HostLinks>>* dead) {
        FrameStream& stream = line.connection->handedStream();
        for (;;) {
            Frame frame;
            bool got = false;
            if (stream.next(&frame, &got) != OK || (got && frame.header.kind != kReply)) {
                return false;
            }
            if (!got) {
                return true;
            }
            const status_t status = frame.header.status();
            if (status != OK || frame.header.size <= 8) {
                // The answer to a watch: two words when taken.
                if (line.answers.empty()) {
                    return false;
                }
                String16 name = std::move(line.answers.front());
                line.answers.pop_front();
                auto subs = line.subs.find(name);
                if (status != OK && subs != line.subs.end()) {
                    for (auto it = subs->second.begin(); it != subs->second.end();) {
                        if (!it->synced) {
                            if (it->watcher != nullptr) {
                                ServiceEvent event = eventOf(ServiceEvent::REFUSED);
                                event.name = name;
                                event.status = status;
                                told->push_back({it->watcher, event});
                            }
                            it = subs->second.erase(it);
                        } else {
                            ++it;
                        }
                    }
                    if (subs->second.empty()) {
                        line.subs.erase(subs);
                    }
                    line.asked.erase(name);
                }
                continue;
            }
            Parcel data;
            data.setData(frame.payload, frame.header.size);
            int32_t kind, low, high, pid, uid;
            String16 name;
            bool every = false;
            if (data.readInt32(&kind) != OK || data.readInt32(&low) != OK ||
                data.readInt32(&high) != OK || data.readString16(&name, &every) != OK ||
                data.readInt32(&pid) != OK || data.readInt32(&uid) != OK) {
                return false;
            }
            ServiceEvent event = eventOf(static_cast<ServiceEvent::Kind>(kind));
            event.number = static_cast<uint32_t>(low) |
                           static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32;
            event.name = name;
            event.pid = pid;
            event.uid = static_cast<uid_t>(uid);
            switch (kind) {
                case directory::kEventRegistered:
                case directory::kEventLeft:
                case directory::kEventReserved:
                    if (every) {
                        return false;
                    }
                    forWatches(line, name, [&](Sub& sub) {
                        const bool snapshot = event.number == 0;
                        if (snapshot && (sub.synced || !sub.reported.insert(name).second)) {
                            return;  // a snapshot asked for another watch of the name
                        }
                        if (sub.host != nullptr) {
                            const pid_t hostPid = sub.host->host().pid;
                            if (kind == directory::kEventLeft && pid == hostPid) {
                                dead->push_back(sub.host);
                            } else if (kind != directory::kEventLeft && pid == hostPid) {
                                sub.present = true;
                            }
                        } else {
                            told->push_back({sub.watcher, event});
                        }
                    });
                    break;
                case directory::kEventCurrent: {
                    auto subs = line.subs.find(every ? Notifier::every() : name);
                    if (subs == line.subs.end()) {
                        break;
                    }
                    for (Sub& sub : subs->second) {
                        if (sub.synced) {
                            continue;
                        }
                        sub.synced = true;
                        sub.reported.clear();
                        if (sub.host != nullptr) {
                            // Neither registered nor kept for its process:
                            // gone, if the process is.
                            if (!sub.present && processGone(sub.host->host().pid)) {
                                dead->push_back(sub.host);
                            }
                        } else {
                            ServiceEvent current = eventOf(ServiceEvent::CURRENT);
                            current.name = every ? String16() : name;
                            told->push_back({sub.watcher, current});
                        }
                    }
                    break;
                }
                case directory::kEventLost:
                    forAll(line, [&](Sub& sub) {
                        sub.synced = false;
                        sub.present = false;
                        sub.reported.clear();
                        if (sub.watcher != nullptr) {
                            told->push_back({sub.watcher, eventOf(ServiceEvent::LOST)});
                        }
                    });
                    break;
                default:
                    break;  // a kind of a later version
            }
        }
    }

    void run() {
        for (;;) {
            std::vector<pollfd> polled{{mWake.get(), POLLIN, 0}};
            std::vector<std::string> paths;
            std::vector<std::string> connect;
            int timeoutMs = -1;
            {
                MutexLock hold(mLock);
                const Clock::time_point now = Clock::now();
                for (auto it = mLines.begin(); it != mLines.end();) {
                    Line& line = it->second;
                    if (line.subs.empty()) {
                        it = mLines.erase(it);  // its connection, and the watches, go
                        continue;
                    }
                    if (line.connection == nullptr) {
                        if (now >= line.retryAt) {
                            connect.push_back(it->first);
                        } else {
                            const int ms = msUntil(line.retryAt, now);
                            timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
                        }
                    } else {
                        ask(line);
                        FrameStream& stream = line.connection->handedStream();
                        stream.flush();
                        short events = POLLIN;
                        if (stream.pendingOutput() > 0) {
                            events |= POLLOUT;
                        }
                        polled.push_back({stream.fd(), events, 0});
                        paths.push_back(it->first);
                    }
                    ++it;
                }
            }
            for (const std::string& path : connect) {
                // Outside the lock: connecting may take up to the hello's bound.
                sp<DirectoryConnection> connection = openDirectoryConnection(path.c_str());
                std::vector<Told> told;
                {
                    MutexLock hold(mLock);
                    auto it = mLines.find(path);
                    if (it == mLines.end()) {
                        continue;
                    }
                    Line& line = it->second;
                    if (connection == nullptr) {
                        line.retryAt = line.retry.next(Clock::now());
                        continue;
                    }
                    connection->handOver(true);
                    line.connection = connection;
                    line.retry.reset();
                    line.asked.clear();
                    line.answers.clear();
                    line.toAsk.clear();
                    for (auto& [name, subs] : line.subs) {
                        line.toAsk.insert(name);
                    }
                    forAll(line, [&](Sub& sub) {
                        sub.synced = false;
                        sub.present = false;
                        sub.reported.clear();
                        if (line.everConnected && sub.watcher != nullptr) {
                            told.push_back({sub.watcher, eventOf(ServiceEvent::RESYNC)});
                        }
                    });
                    line.everConnected = true;
                }
                tell(told, {});
                wake();  // the watches are asked for on the next turn
            }
            if (!connect.empty()) {
                continue;
            }
            ::poll(polled.data(), polled.size(), timeoutMs);
            if (polled[0].revents != 0) {
                uint64_t count;
                ssize_t n = ::read(mWake.get(), &count, sizeof count);
                (void)n;
            }
            std::vector<Told> told;
            std::vector<sp<HostLinks>> dead;
            {
                MutexLock hold(mLock);
                for (size_t i = 1; i < polled.size(); ++i) {
                    auto it = mLines.find(paths[i - 1]);
                    if (it == mLines.end() || it->second.connection == nullptr ||
                        polled[i].revents == 0) {
                        continue;
                    }
                    Line& line = it->second;
                    FrameStream& stream = line.connection->handedStream();
                    bool alive = stream.flush() == OK;
                    if (alive && (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                        alive = stream.receive() == OK && read(line, &told, &dead);
                    }
                    if (!alive) {
                        // The directory went: watched again with the next one,
                        // tried at once.
                        // RESYNC is said once the next directory answers.
                        line.connection.clear();
                        line.retryAt = line.retry.next(Clock::now());
                    }
                }
            }
            tell(told, dead);
        }
    }

    static void tell(std::vector<Told>& told, const std::vector<sp<HostLinks>>& dead) {
        for (Told& t : told) {
            t.watcher->onServiceEvent(t.event);
        }
        for (const sp<HostLinks>& host : dead) {
            host->lost();
        }
    }

    // The lines and their watches. Taken by callers that add or remove a
    // watch and by the notice thread between its polls; never held across
    // a connect, a poll or a notice.
    Mutex mLock{LockRank::kNotifier, "Notifier::mLock"};
    bool mStarted KESTLE_GUARDED_BY(mLock) = false;
    UniqueFd mWake;  // made once, under mLock, before the thread starts
    std::map<std::string, Line> mLines KESTLE_GUARDED_BY(mLock);
};

}  // namespace

namespace notices {

status_t watch(const std::string& path, const String16& name, const sp<ServiceWatcher>& watcher) {
    if (watcher == nullptr) {
        return BAD_ARGUMENT;
    }
    if (!name.empty() && !isValidServiceName(name)) {
        return INVALID_NAME;
    }
    Sub sub;
    sub.name = name;
    sub.watcher = watcher;
    return Notifier::get().add(path, std::move(sub));
}

status_t unwatch(const std::string& path, const sp<ServiceWatcher>& watcher) {
    return Notifier::get().remove(path, nullptr,
                                  [&](const Sub& sub) { return sub.watcher == watcher; })
                   ? OK
                   : BAD_ARGUMENT;
}

void watchHost(const std::string& path, const String16& name, const sp<HostLinks>& links) {
    if (!isValidServiceName(name) || links->host().pid == 0) {
        return;  // a directory that does not name processes cannot tell us
    }
    Sub sub;
    sub.name = name;
    sub.host = links;
    Notifier::get().add(path, std::move(sub));
}

void unwatchHost(const std::string& path, const String16& name, const HostLinks* links) {
    Notifier::get().remove(path, &name, [&](const Sub& sub) { return sub.host.get() == links; });
}

}  // namespace notices

}  // namespace kestle
