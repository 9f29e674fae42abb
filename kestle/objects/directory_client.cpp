// The client of the service directory, and the process's hosting state.
#include "kestle/objects/directory_client.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "kestle/IServiceDirectory.h"
#include "kestle/base/deadline.h"
#include "kestle/objects/call_context.h"
#include "kestle/objects/directory_connection.h"
#include "kestle/objects/host.h"
#include "kestle/objects/notices.h"
#include "kestle/objects/remote_kestle.h"
#include "kestle/objects/reply.h"
#include "kestle/wire/limits.h"
#include "kestle/wire/protocol.h"

namespace kestle {

namespace {

// A connection to the directory, greeted; null when nothing there speaks
// the protocol. One bound for connecting and the greeting together, or the
// thread's deadline when that is sooner. With `ahead`, the greeting's
// answer is left for the first transaction to read
// (DirectoryConnection::greetAhead): null then only when nothing listens,
// and a peer that does not speak the protocol fails that transaction with
// NO_DIRECTORY.
sp<DirectoryConnection> openDirectory(const char* path, bool ahead = false) {
    auto deadline = deadlineIn(kHelloTimeoutMs);
    std::chrono::steady_clock::time_point callerDeadline;
    if (callDeadline(&callerDeadline) && callerDeadline < deadline) {
        deadline = callerDeadline;
    }
    const int left = msUntil(deadline);
    if (left <= 0) {
        return nullptr;
    }
    UniqueFd fd = connectUnix(path, left);
    if (!fd.valid()) {
        return nullptr;
    }
    sp<DirectoryConnection> connection = makeStrong<DirectoryConnection>(std::move(fd));
    if (ahead ? connection->greetAhead(deadline) != OK : !connection->greet(deadline)) {
        return nullptr;
    }
    return connection;
}

// How a process talks to the directory. The first connection registers the
// process's names and, once serve() runs, belongs to the serving loop, which
// reads the new links the directory sends on it. Lookups use it until then;
// after that, or once it is lost, they use a second connection, opened when
// first needed and again whenever it is lost.
class DirectoryLine final : public LinkSource {
  public:
    void watchDeath(const String16& name, const sp<HostLinks>& links) override {
        notices::watchHost(mPath, name, links);
    }
    void unwatchDeath(const String16& name, const HostLinks* links) override {
        notices::unwatchHost(mPath, name, links);
    }

  public:
    DirectoryLine(std::string path, sp<DirectoryConnection> first)
        : mPath(std::move(path)), mFirst(std::move(first)), mRun(mFirst->peerProcess()) {}

    const std::string& path() const { return mPath; }
    sp<DirectoryConnection> registration() {
        MutexLock hold(mLock);
        return mFirst;
    }
    // The connection the process's names are registered on again, after
    // the directory restarted; given to the serving loop.
    void setRegistration(sp<DirectoryConnection> connection) {
        MutexLock hold(mLock);
        mFirst = std::move(connection);
        follow(mFirst);
    }

    // One lookup transaction. *session tells which run of the directory
    // answered: it changes when a new connection reaches another directory
    // process than the last one did, since host ids of one run mean other
    // processes in the next. (A pid is taken again only after the pid
    // counter has gone all the way round.)
    // *answered, when given, tells a status the directory replied with
    // from a failure to reach it.
    status_t call(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags, UniqueFd* fd,
                  uint64_t* session, bool* answered = nullptr);

    // Finds `name` (flags: kFindNewLink for a fresh link): its host and
    // object, and the link when one comes. NO_SUCH_NAME or DEAD_PEER with
    // *answered set is the directory saying that the name is not there.
    status_t find(const String16& name, uint32_t flags, HostIdentity* host, int32_t* object,
                  UniqueFd* link, bool* answered);

    status_t newLink(const String16& name, const HostIdentity& host, uint32_t object,
                     UniqueFd* link) override;

  private:
    // Waits, on a connection of its own, while `name` is kept for the
    // process that held it: OK once it is registered, NO_SUCH_NAME when
    // it is not kept (or no longer).
    status_t waitReserved(const String16& name);
    // The connection to ask on; *opened when it was opened for this call.
    sp<DirectoryConnection> pick(uint64_t* session, bool* opened);
    // A new connection: a new run when it reaches another directory
    // process. With mLock held.
    void follow(const sp<DirectoryConnection>& connection) KESTLE_REQUIRES(mLock) {
        const pid_t run = connection->peerProcess();
        if (run == 0 || run != mRun) {
            ++mSession;
            mRun = run;
        }
    }

    const std::string mPath;
    Mutex mLock{LockRank::kLinks, "DirectoryLine::mLock"};
    sp<DirectoryConnection> mFirst KESTLE_GUARDED_BY(mLock);
    sp<DirectoryConnection> mLookup KESTLE_GUARDED_BY(mLock);
    uint64_t mSession KESTLE_GUARDED_BY(mLock) = 0;
    pid_t mRun KESTLE_GUARDED_BY(mLock);  // the directory process of the current session
};

sp<DirectoryConnection> DirectoryLine::pick(uint64_t* session, bool* opened) {
    *opened = false;
    {
        MutexLock hold(mLock);
        *session = mSession;
        if (!mFirst->handedOver() && !mFirst->dead()) {
            return mFirst;
        }
        if (mLookup != nullptr && !mLookup->dead()) {
            return mLookup;
        }
    }
    // Whatever ended the last one (a restart, a deadline of ours, the
    // registration handed to the serving loop), the run is told by the
    // directory process this one reaches. Connecting and greeting take up
    // to 5 s: not under the lock, which lookups of this process's own names
    // and the keeper's registering again also take.
    sp<DirectoryConnection> connection = openDirectory(mPath.c_str());
    if (connection == nullptr) {
        return nullptr;
    }
    MutexLock hold(mLock);
    if (mLookup == nullptr || mLookup->dead()) {
        follow(connection);
        mLookup = std::move(connection);
        *opened = true;
    }
    // Else another thread opened one meanwhile: that one serves, this goes.
    *session = mSession;
    return mLookup;
}

status_t DirectoryLine::call(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                             UniqueFd* fd, uint64_t* session, bool* answered) {
    bool retried = false;
    for (;;) {
        bool opened;
        sp<DirectoryConnection> connection = pick(session, &opened);
        if (connection == nullptr) {
            failReply(reply, NO_DIRECTORY);
            if (answered != nullptr) {
                *answered = false;
            }
            return NO_DIRECTORY;
        }
        status_t status = connection->transact(directory::kObject, code, data, reply, flags, fd);
        if (status == BAD_ARGUMENT && connection->handedOver()) {
            continue;  // serve() took it meanwhile: the next pick opens another
        }
        if (status == DEAD_PEER && reply->error() == DEAD_PEER && !opened && !retried) {
            // The directory went since this connection last served: once,
            // on a new one. Asking the directory again does no harm.
            retried = true;
            continue;
        }
        if (answered != nullptr) {
            *answered = reply->error() == OK;
        }
        return status;
    }
}

status_t DirectoryLine::find(const String16& name, uint32_t flags, HostIdentity* host,
                             int32_t* object, UniqueFd* link, bool* answered) {
    *answered = false;
    *host = HostIdentity();
    Parcel data;
    if (data.writeString16(name) != OK) {
        *answered = true;  // longer than any registered name can be
        return NO_SUCH_NAME;
    }
    Parcel reply;
    status_t status = call(directory::kFind, data, &reply, flags, link, &host->session, answered);
    if (status != OK) {
        return status;
    }
    if (reply.readInt32(&host->host) != OK || reply.readInt32(object) != OK || *object < 0) {
        return BAD_DATA;
    }
    // The process, when the directory names it: a directory that does not
    // leaves the host id of this run alone to go by.
    int32_t pid, low, high;
    if (reply.dataPosition() < reply.dataSize()) {
        if (reply.readInt32(&pid) != OK || reply.readInt32(&low) != OK ||
            reply.readInt32(&high) != OK || pid <= 0) {
            return BAD_DATA;
        }
        host->pid = pid;
        host->start = static_cast<uint32_t>(low) |
                      static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32;
    }
    return OK;
}

status_t DirectoryLine::waitReserved(const String16& name) {
    sp<DirectoryConnection> line = openDirectory(mPath.c_str());
    if (line == nullptr) {
        return NO_DIRECTORY;
    }
    Parcel data, reply;
    data.writeString16(name);
    data.writeInt32(static_cast<int32_t>(kReservationMs + kHelloTimeoutMs));
    return line->transact(directory::kObject, directory::kWait, data, &reply,
                          directory::kWaitReserved, nullptr,
                          static_cast<int>(kReservationMs + 2 * kHelloTimeoutMs));
}

status_t DirectoryLine::newLink(const String16& name, const HostIdentity& host, uint32_t object,
                                UniqueFd* link) {
    for (int round = 0;; ++round) {
        HostIdentity found;
        int32_t foundObject;
        bool answered;
        status_t status =
                find(name, directory::kFindNewLink, &found, &foundObject, link, &answered);
        if (status == OK) {
            if (!host.same(found) || static_cast<uint32_t>(foundObject) != object ||
                !link->valid()) {
                // Another process holds the name now, or the directory
                // cannot tell us about the host we knew.
                link->reset();
                return DEAD_PEER;
            }
            return OK;
        }
        if (!answered || status != NO_SUCH_NAME) {
            return status;
        }
        if (round > 0 || host.pid == 0) {
            return DEAD_PEER;  // not there: the host's names are gone with it
        }
        // After a restart the name may be kept for its process while it
        // registers again: wait for that, then look again. The find says
        // whose it is.
        status = waitReserved(name);
        if (status != OK) {
            return status == NO_SUCH_NAME || status == TIMED_OUT ? DEAD_PEER : status;
        }
    }
}

class DirectoryClient final : public IServiceDirectory {
  public:
    explicit DirectoryClient(sp<DirectoryLine> line) : mLine(std::move(line)) {}

    sp<IKestle> findService(const String16& name, status_t* status) override;
    bool checkService(const String16& name, status_t* status) override;
    Vector<String16> listServiceNames(status_t* status) override;
    sp<IKestle> waitForService(const String16& name, std::chrono::milliseconds timeout,
                               status_t* status) override;
    status_t addService(const String16& name, const sp<LocalKestle>& service) override;
    using IServiceDirectory::serve;
    status_t serve(const ServeOptions& options, ServeListener* listener) override;
    status_t watchService(const String16& name, const sp<ServiceWatcher>& watcher) override {
        return notices::watch(mLine->path(), name, watcher);
    }
    status_t unwatchService(const sp<ServiceWatcher>& watcher) override {
        return notices::unwatch(mLine->path(), watcher);
    }

  private:
    // The serving loop's way back to the directory after losing it.
    class Reregister final : public Reregistration {
      public:
        Reregister(DirectoryClient& client, ServeListener* listener)
            : mClient(client), mListener(listener) {}
        bool lost(status_t why) override {
            {
                // Host ids of the next directory say nothing of this one's.
                MutexLock hold(mClient.mLock);
                mClient.mSelf = -1;
            }
            return mListener == nullptr || mListener->onDirectoryLost(why);
        }
        status_t again(sp<DirectoryConnection>* next) override {
            mAsked.clear();
            mWatch.clear();
            mTaken.clear();
            std::vector<String16> taken;
            status_t status = mClient.registerAgain(next, mListener, &taken);
            if (status == OK && !taken.empty()) {
                watchTaken(taken);
            }
            return status;
        }
        int watchFd() override { return mWatch != nullptr ? mWatch->handedStream().fd() : -1; }
        status_t watched(FrameStream& registration) override;
        status_t answered(const Frame& reply) override;

      private:
        // Watches the names another process took (on a connection of its
        // own, since the registration connection carries attach frames),
        // to register each again as soon as it is free.
        void watchTaken(const std::vector<String16>& names);
        // Registers `name` again on the registration connection, unless
        // that is asked already.
        status_t retake(FrameStream& registration, const String16& name);

        DirectoryClient& mClient;
        ServeListener* const mListener;
        // All of it on the keeper's thread alone.
        sp<DirectoryConnection> mWatch;
        std::map<String16, bool> mTaken;  // names given up: whether another holds it now
        std::deque<String16> mAsked;      // registrations sent, oldest first
    };

    // Registers every name this process holds on a new connection to the
    // directory: OK with *next and the names another process holds in
    // *taken, NO_DIRECTORY to try again later, or the refusal that will
    // not pass.
    status_t registerAgain(sp<DirectoryConnection>* next, ServeListener* listener,
                           std::vector<String16>* taken);
    // The object of this process registered as `name`, while the process
    // holds its names; null otherwise.
    sp<IKestle> findLocal(const String16& name);
    status_t lookUp(const String16& name, sp<IKestle>* service, bool retried = false);
    status_t list(Vector<String16>* names);
    status_t wait(const String16& name, std::chrono::milliseconds timeout, sp<IKestle>* service);

    const sp<DirectoryLine> mLine;
    // One registration, or the start of serve(), at a time.
    Mutex mRegistering{LockRank::kRegistering, "DirectoryClient::mRegistering"};
    Mutex mLock{LockRank::kClient, "DirectoryClient::mLock"};  // the state below
    // Connections to each host, by the directory run and host id they
    // belong to. (A handle found in an earlier run keeps its own, and the
    // process it names.)
    using HostKey = std::pair<uint64_t, int32_t>;
    static HostKey keyOf(const HostIdentity& host) { return {host.session, host.host}; }
    std::map<HostKey, sp<HostLinks>> mHosts KESTLE_GUARDED_BY(mLock);
    // Objects of this process, by number.
    std::vector<sp<LocalKestle>> mLocal KESTLE_GUARDED_BY(mLock);
    // The names they are registered as.
    std::map<String16, uint32_t> mLocalNames KESTLE_GUARDED_BY(mLock);
    // Of those, held by another process for now.
    std::set<String16> mTakenNames KESTLE_GUARDED_BY(mLock);
    // This process's host id, once it registered.
    int32_t mSelf KESTLE_GUARDED_BY(mLock) = -1;
    bool mServing KESTLE_GUARDED_BY(mLock) = false;
};

sp<IKestle> DirectoryClient::findLocal(const String16& name) {
    MutexLock hold(mLock);
    auto it = mLocalNames.find(name);
    if (it == mLocalNames.end() || mTakenNames.count(name) != 0 || mLine->registration()->dead()) {
        return nullptr;
    }
    return makeStrong<InProcessKestle>(mLocal[it->second]);
}

status_t DirectoryClient::lookUp(const String16& name, sp<IKestle>* service, bool retried) {
    // A name this process holds is answered here: no round trip, and no
    // link from the process to itself.
    if ((*service = findLocal(name)) != nullptr) {
        return OK;
    }
    HostIdentity host;
    int32_t object;
    UniqueFd link;
    bool answered;
    status_t status = mLine->find(name, 0, &host, &object, &link, &answered);
    if (answered && (status == NO_SUCH_NAME || status == DEAD_PEER)) {
        // As the directory's answer, a dead peer means that the host behind
        // the name has just gone, and its names with it.
        return OK;
    }
    if (status != OK) {
        return status;
    }
    sp<HostLinks> links;
    {
        MutexLock hold(mLock);
        if (host.host == mSelf && !mLine->registration()->dead()) {
            // Ours after all (registered since findLocal looked); a link to
            // ourselves, if one came, is closed.
            if (static_cast<size_t>(object) >= mLocal.size()) {
                return BAD_DATA;  // not an object this process registered
            }
            *service = makeStrong<InProcessKestle>(mLocal[object]);
            return OK;
        }
        const HostKey key = keyOf(host);
        auto it = mHosts.find(key);
        if (it == mHosts.end()) {
            // Forget hosts of which nothing is left: dead, or known only by
            // a host id of an earlier run of the directory. Handles still
            // held keep their own.
            for (auto old = mHosts.begin(); old != mHosts.end();) {
                old = old->first.first != host.session || !old->second->usable() ? mHosts.erase(old)
                                                                                 : std::next(old);
            }
            it = mHosts.emplace(key, makeStrong<HostLinks>(host, mLine)).first;
        }
        links = it->second;
    }
    if (!link.valid() && !links->usable()) {
        // The directory believes we are linked to this host, but we hold no
        // usable connection: ask for a fresh one.
        HostIdentity again;
        int32_t againObject;
        status = mLine->find(name, directory::kFindNewLink, &again, &againObject, &link, &answered);
        if (answered && (status == NO_SUCH_NAME || status == DEAD_PEER)) {
            return OK;
        }
        if (status != OK) {
            return status;
        }
        if (!link.valid()) {
            return PROTOCOL_ERROR;  // asked for a link, answered without one
        }
        if (!again.same(host) || againObject != object) {
            // The name moved between the two answers: once, start again;
            // a directory that keeps changing its mind is broken.
            return retried ? PROTOCOL_ERROR : lookUp(name, service, true);
        }
    }
    if (link.valid()) {
        links->add(std::move(link));
    }
    *service = makeStrong<RemoteKestle>(links, name, static_cast<uint32_t>(object));
    return OK;
}

sp<IKestle> DirectoryClient::findService(const String16& name, status_t* status) {
    sp<IKestle> service;
    status_t result = lookUp(name, &service);
    if (status != nullptr) {
        *status = result;
    }
    return service;
}

bool DirectoryClient::checkService(const String16& name, status_t* status) {
    bool found = findLocal(name) != nullptr;
    status_t result = OK;
    if (!found) {
        HostIdentity host;
        int32_t object;
        UniqueFd link;  // from a directory that predates kFindNoLink: closed unused
        bool answered;
        result = mLine->find(name, directory::kFindNoLink, &host, &object, &link, &answered);
        if (answered && (result == NO_SUCH_NAME || result == DEAD_PEER)) {
            result = OK;  // the directory's word that nothing is there
        } else {
            found = result == OK;
        }
    }
    if (status != nullptr) {
        *status = result;
    }
    return found;
}

status_t DirectoryClient::wait(const String16& name, std::chrono::milliseconds timeout,
                               sp<IKestle>* service) {
    if (timeout.count() < 0) {
        return BAD_ARGUMENT;
    }
    const Clock::time_point deadline = timeout > std::chrono::hours(24 * 24)
                                               ? Clock::time_point::max()
                                               : Clock::now() + timeout;
    for (;;) {
        if ((*service = findLocal(name)) != nullptr) {
            return OK;
        }
        auto left = deadline == Clock::time_point::max()
                            ? std::chrono::milliseconds(INT32_MAX)
                            : std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) {
            left = std::chrono::milliseconds(0);
        }
        // A connection of its own: the wait holds it until the answer.
        sp<DirectoryConnection> line = openDirectory(mLine->path().c_str());
        if (line == nullptr) {
            return NO_DIRECTORY;
        }
        Parcel data;
        data.writeString16(name);
        data.writeInt32(static_cast<int32_t>(std::min<int64_t>(left.count(), INT32_MAX)));
        if (data.error() != OK) {
            return INVALID_NAME;  // longer than any name can be
        }
        // The directory answers by the deadline; one that has not a while
        // after it is treated as gone.
        const int64_t bound = left.count() + kHelloTimeoutMs;
        Parcel reply;
        status_t status =
                line->transact(directory::kObject, directory::kWait, data, &reply, 0, nullptr,
                               static_cast<int>(std::min<int64_t>(bound, INT32_MAX)));
        if (status != OK) {
            return status;
        }
        status = lookUp(name, service);
        if (status != OK || *service != nullptr) {
            return status;
        }
        // Registered and gone again before the find: wait on.
        if (Clock::now() >= deadline) {
            return TIMED_OUT;
        }
    }
}

sp<IKestle> DirectoryClient::waitForService(const String16& name, std::chrono::milliseconds timeout,
                                            status_t* status) {
    sp<IKestle> service;
    status_t result = wait(name, timeout, &service);
    if (status != nullptr) {
        *status = result;
    }
    return result == OK ? service : nullptr;
}

status_t DirectoryClient::list(Vector<String16>* names) {
    for (;;) {
        Parcel data;
        if (names->empty()) {
            data.writeNullString16();
        } else {
            data.writeString16((*names)[names->size() - 1]);
        }
        Parcel reply;
        uint64_t session;
        status_t status = mLine->call(directory::kList, data, &reply, 0, nullptr, &session);
        if (status != OK) {
            return status;
        }
        int32_t count;
        if (reply.readInt32(&count) != OK || count < 0 ||
            static_cast<size_t>(count) > (reply.dataSize() - reply.dataPosition()) / 8) {
            return BAD_DATA;  // more names than the page has room for
        }
        if (static_cast<size_t>(count) > kMaxListedNames - names->size()) {
            return OVER_LIMIT;
        }
        for (int32_t i = 0; i < count; ++i) {
            String16 name;
            if (reply.readString16(&name) != OK) {
                return BAD_DATA;
            }
            // Each name after the one before, across pages too: a directory
            // that repeats a page or goes back would have us ask for ever.
            if (!names->empty() && !((*names)[names->size() - 1] < name)) {
                return PROTOCOL_ERROR;
            }
            names->add(std::move(name));
        }
        int32_t follows;
        if (reply.readInt32(&follows) != OK || (follows != 0 && follows != 1)) {
            return BAD_DATA;
        }
        if (follows == 0) {
            return OK;
        }
        if (count == 0) {
            return PROTOCOL_ERROR;  // more to follow, but the cursor cannot move
        }
    }
}

Vector<String16> DirectoryClient::listServiceNames(status_t* status) {
    Vector<String16> names;
    status_t result = list(&names);
    if (status != nullptr) {
        *status = result;
    }
    return result == OK ? names : Vector<String16>();
}

status_t DirectoryClient::addService(const String16& name, const sp<LocalKestle>& service) {
    if (service == nullptr) {
        return BAD_ARGUMENT;
    }
    MutexLock registering(mRegistering);
    uint32_t number;
    {
        MutexLock hold(mLock);
        if (mServing) {
            return BAD_ARGUMENT;
        }
        if (mLocalNames.count(name) != 0) {
            return NAME_TAKEN;  // as the directory says to anyone else
        }
        number = static_cast<uint32_t>(mLocal.size());
    }
    Parcel data;
    data.writeString16(name);
    data.writeInt32(static_cast<int32_t>(number));
    if (data.error() != OK) {
        return data.error();
    }
    Parcel reply;
    status_t status = mLine->registration()->transact(directory::kObject, directory::kRegister,
                                                      data, &reply, 0);
    if (status != OK) {
        return status;
    }
    int32_t self;
    if (reply.readInt32(&self) != OK) {
        return BAD_DATA;
    }
    MutexLock hold(mLock);
    mSelf = self;
    mLocal.push_back(service);
    mLocalNames.emplace(name, number);
    return OK;
}

status_t DirectoryClient::serve(const ServeOptions& options, ServeListener* listener) {
    const size_t threads = options.threads;
    if (threads < 1 || threads > kMaxServeThreads) {
        return BAD_ARGUMENT;
    }
    std::vector<sp<LocalKestle>> objects;
    {
        // Waits for a registration in flight, so that the loop knows every
        // object the directory does.
        MutexLock registering(mRegistering);
        MutexLock hold(mLock);
        if (mServing || mLocal.empty()) {
            return BAD_ARGUMENT;
        }
        mServing = true;
        objects = mLocal;
    }
    Reregister reregister(*this, listener);
    status_t status =
            serveLinks(mLine->registration(), objects, threads,
                       options.maxThreads == 0 ? 2 * threads : options.maxThreads, reregister);
    MutexLock hold(mLock);
    mServing = false;
    return status;
}

status_t DirectoryClient::registerAgain(sp<DirectoryConnection>* next, ServeListener* listener,
                                        std::vector<String16>* lost) {
    sp<DirectoryConnection> connection = openDirectory(mLine->path().c_str());
    if (connection == nullptr) {
        return NO_DIRECTORY;
    }
    std::map<String16, uint32_t> names;
    {
        MutexLock hold(mLock);
        names = mLocalNames;
    }
    std::vector<String16> taken;
    int32_t self = -1;
    for (const auto& [name, number] : names) {
        Parcel data;
        data.writeString16(name);
        data.writeInt32(static_cast<int32_t>(number));
        Parcel reply;
        status_t status =
                connection->transact(directory::kObject, directory::kRegister, data, &reply, 0);
        if (status == NAME_TAKEN) {
            // Not for good: the serving loop watches it and takes it back.
            taken.push_back(name);
            continue;
        }
        if (status == PERMISSION_DENIED || status == INVALID_NAME) {
            if (listener != nullptr) {
                listener->onNameRefused(name, status);
            }
            return status;
        }
        if (status != OK || reply.readInt32(&self) != OK) {
            return NO_DIRECTORY;  // gone again, or not making sense: the next try starts over
        }
    }
    {
        // A name another process holds is not answered from this process's
        // table until it is this process's again.
        MutexLock hold(mLock);
        mTakenNames = std::set<String16>(taken.begin(), taken.end());
        mSelf = self;
    }
    // The serving loop's alone from here on: a lookup that took it would
    // count its answers as of the run that the lookups knew before.
    connection->handOver();
    mLine->setRegistration(connection);
    if (listener != nullptr) {
        for (const String16& name : taken) {
            listener->onNameRefused(name, NAME_TAKEN);
        }
        listener->onRegisteredAgain(names.size() - taken.size());
    }
    *next = std::move(connection);
    *lost = std::move(taken);
    return OK;
}

void DirectoryClient::Reregister::watchTaken(const std::vector<String16>& names) {
    sp<DirectoryConnection> watch = openDirectory(mClient.mLine->path().c_str());
    if (watch == nullptr) {
        return;  // gone again: the next registration starts over
    }
    watch->handOver();
    // One watch of every name, not one per name: a single request, so the
    // stream never waits on a directory that waits for it to read.
    Parcel data;
    data.writeNullString16();
    if (watch->handedStream().send(
                FrameHeader::transaction(directory::kObject, directory::kWatch, 0,
                                         static_cast<uint32_t>(data.dataSize())),
                data.data()) != OK) {
        return;
    }
    for (const String16& name : names) {
        mTaken[name] = false;  // until the snapshot says who holds it
    }
    mWatch = std::move(watch);
}

status_t DirectoryClient::Reregister::retake(FrameStream& registration, const String16& name) {
    if (std::find(mAsked.begin(), mAsked.end(), name) != mAsked.end()) {
        return OK;
    }
    uint32_t number;
    {
        MutexLock hold(mClient.mLock);
        auto it = mClient.mLocalNames.find(name);
        if (it == mClient.mLocalNames.end()) {
            return OK;
        }
        number = it->second;
    }
    Parcel data;
    data.writeString16(name);
    data.writeInt32(static_cast<int32_t>(number));
    if (registration.send(FrameHeader::transaction(directory::kObject, directory::kRegister, 0,
                                                   static_cast<uint32_t>(data.dataSize())),
                          data.data()) != OK) {
        return DEAD_PEER;
    }
    mAsked.push_back(name);
    return OK;
}

status_t DirectoryClient::Reregister::watched(FrameStream& registration) {
    FrameStream& stream = mWatch->handedStream();
    if (stream.receive() != OK) {
        // The directory went; the registration connection ends with it.
        mWatch.clear();
        return OK;
    }
    for (;;) {
        Frame frame;
        bool got = false;
        if (stream.next(&frame, &got) != OK || (got && frame.header.kind != kReply)) {
            mWatch.clear();
            return OK;
        }
        if (!got) {
            return OK;
        }
        // The answer to a watch is two words; an event is more.
        if (frame.header.status() != OK || frame.header.size <= 8) {
            continue;
        }
        Parcel event;
        event.setData(frame.payload, frame.header.size);
        int32_t kind, low, high;
        String16 name;
        bool every = false;
        if (event.readInt32(&kind) != OK || event.readInt32(&low) != OK ||
            event.readInt32(&high) != OK || event.readString16(&name, &every) != OK) {
            continue;
        }
        if (every && kind == directory::kEventCurrent) {
            // The snapshot is whole: what no other process holds is free.
            for (auto& [taken, held] : mTaken) {
                if (!held) {
                    if (status_t status = retake(registration, taken); status != OK) {
                        return status;
                    }
                }
            }
            continue;
        }
        if (kind == directory::kEventLost) {
            // A new snapshot follows: what it does not report is free.
            for (auto& [taken, held] : mTaken) {
                held = false;
            }
            continue;
        }
        auto it = mTaken.find(name);
        if (it == mTaken.end()) {
            continue;
        }
        bool free = false;
        switch (kind) {
            case directory::kEventRegistered:
            case directory::kEventReserved:
                it->second = true;
                break;
            case directory::kEventLeft:
                it->second = false;
                free = true;
                break;
            default:
                break;
        }
        if (free) {
            if (status_t status = retake(registration, name); status != OK) {
                return status;
            }
        }
    }
}

status_t DirectoryClient::Reregister::answered(const Frame& reply) {
    if (mAsked.empty()) {
        return PROTOCOL_ERROR;  // nothing was asked
    }
    const String16 name = std::move(mAsked.front());
    mAsked.pop_front();
    const status_t status = reply.header.status();
    if (status == OK) {
        mTaken.erase(name);
        {
            MutexLock hold(mClient.mLock);
            mClient.mTakenNames.erase(name);
        }
        if (mListener != nullptr) {
            mListener->onNameBack(name);
        }
        return OK;
    }
    if (status == PERMISSION_DENIED || status == INVALID_NAME) {
        if (mListener != nullptr) {
            mListener->onNameRefused(name, status);
        }
        return status;
    }
    // Another process was quicker (the watch tells when it leaves), or a
    // limit: the name stays given up for now.
    auto it = mTaken.find(name);
    if (it != mTaken.end()) {
        it->second = true;
    }
    return OK;
}

}  // namespace

sp<DirectoryConnection> openDirectoryConnection(const char* path) {
    return openDirectory(path);
}

sp<IServiceDirectory> connectDirectory(const char* path, bool greetAhead) {
    sp<DirectoryConnection> connection = openDirectory(path, greetAhead);
    if (connection == nullptr) {
        return nullptr;
    }
    return makeStrong<DirectoryClient>(makeStrong<DirectoryLine>(path, connection));
}

status_t invokeByName(const sp<IServiceDirectory>& directory, const String16& name, uint32_t code,
                      const Parcel& data, Parcel* reply, uint32_t flags) {
    if (directory == nullptr || reply == nullptr) {
        return BAD_ARGUMENT;
    }
    status_t status = DEAD_PEER;
    for (int attempt = 0; attempt < 2 && status == DEAD_PEER; ++attempt) {
        status_t found = OK;
        sp<IKestle> service = directory->findService(name, &found);
        if (service == nullptr) {
            reply->clear();
            return found != OK ? found : NO_SUCH_NAME;
        }
        status = service->invoke(code, data, reply, flags);
    }
    return status;
}

sp<IServiceDirectory> defaultServiceManager() {
    static Mutex lock{LockRank::kHandle, "defaultServiceManager"};
    static sp<IServiceDirectory> directory;
    MutexLock hold(lock);
    if (directory == nullptr) {
        directory = connectDirectory(directoryPath());
    }
    return directory;
}

sp<IServiceDirectory> connectServiceManager() {
    return connectDirectory(directoryPath(), true);
}

}  // namespace kestle
