// RemoteKestle: the proxy for an object in another process, and HostLinks,
// the connections this process holds to one host.
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

#include "kestle/IKestle.h"
#include "kestle/base/mutex.h"
#include "kestle/objects/host_link.h"

namespace kestle {

class HostLinks;

// Which host an object is in: its host id in one run (`session`) of the
// directory, and the process (pid and its start time), which holds across
// the directory's restarts; 0 when the directory does not say.
struct HostIdentity {
    uint64_t session = 0;
    int32_t host = -1;
    pid_t pid = 0;  // 0: not told
    uint64_t start = 0;

    // Within one run the host id tells hosts apart, also two of one
    // process; across runs, the process does.
    bool same(const HostIdentity& other) const {
        if (session == other.session) {
            return host == other.host;
        }
        return pid != 0 && pid == other.pid && start == other.start;
    }
};

// Where a new connection to a host comes from: the directory, asked with
// the new-link flag for an object of that host by name.
class LinkSource : public RefBase {
  public:
    // A new connection to the process `host` for its `object` registered
    // as `name`: DEAD_PEER when the name is gone or now belongs to another
    // process or object, or the directory's failure (OVER_LIMIT,
    // NO_DIRECTORY, TIMED_OUT, ...). While the name is kept for that
    // process after a restart of the directory, it waits for it.
    virtual status_t newLink(const String16& name, const HostIdentity& host, uint32_t object,
                             UniqueFd* link) = 0;
    // Tells `links` (HostLinks::lost) when `name` of its host leaves, until
    // unwatchDeath; nothing by default.
    virtual void watchDeath(const String16& name, const sp<HostLinks>& links) {
        (void)name;
        (void)links;
    }
    virtual void unwatchDeath(const String16& name, const HostLinks* links) {
        (void)name;
        (void)links;
    }
};

// The connections of this process to one host. A call takes an idle one,
// or asks the directory for another when all are busy, up to
// kMaxLinksPerHost; past that it waits for one to come free. So threads
// calling the same host are not serialized, and the host keeps its order
// per connection.
class HostLinks : public RefBase {
  public:
    HostLinks(HostIdentity host, sp<LinkSource> source) : mHost(host), mSource(std::move(source)) {}

    const HostIdentity& host() const { return mHost; }
    // The host is known gone (the directory said its name left): its
    // recipients are told, on the calling thread.
    void lost() { died(); }

    // Keeps a connection that the directory passed with a find; closed when
    // the set is full or an idle one is kept.
    void add(UniqueFd fd);
    // True when a connection is idle and not known dead, or one is in use.
    bool usable();

    // A call to `object`, known to the directory as `name`.
    status_t transact(const String16& name, uint32_t object, uint32_t code, const Parcel& data,
                      Parcel* reply, uint32_t flags);

    // Death notices of the handles on this host's objects; `handle` (of
    // the object registered as `name`) tells them apart. Told by the first
    // call that finds the host gone, or by the notice thread once the
    // directory says the name of this host left.
    status_t linkToDeath(const void* handle, const String16& name,
                         const sp<DeathRecipient>& recipient);
    status_t unlinkToDeath(const void* handle, const sp<DeathRecipient>& recipient);
    // The handle goes: its recipients with it.
    void forget(const void* handle);

  private:
    // Tells every recipient, once, that the host is gone.
    void died();
    // Stops watching the names no recipient needs now; without mLock.
    void unwatch(std::vector<String16> names) KESTLE_EXCLUDES(mLock);
    // The names of the recipients' handles, with mLock.
    std::vector<String16> unneeded() KESTLE_REQUIRES(mLock);

    // Takes an idle connection, asks for a new one, or waits. Null with the
    // status on failure.
    sp<HostLink> take(const String16& name, uint32_t object, status_t* status);
    // Back to the idle ones, unless dead or not to be kept.
    void give(const sp<HostLink>& link, bool keep);

    const HostIdentity mHost;
    const sp<LinkSource> mSource;
    // The state below; never held across a call or a notice.
    Mutex mLock{LockRank::kLinks, "HostLinks::mLock"};
    CondVar mFreed;
    std::vector<sp<HostLink>> mIdle KESTLE_GUARDED_BY(mLock);
    size_t mBusy KESTLE_GUARDED_BY(mLock) = 0;    // taken by a call now
    size_t mAsking KESTLE_GUARDED_BY(mLock) = 0;  // being asked for now
    struct Recipient {
        const void* handle;
        String16 name;
        sp<DeathRecipient> recipient;
    };
    std::vector<Recipient> mRecipients KESTLE_GUARDED_BY(mLock);
    // Names watched for the recipients' sake.
    std::vector<String16> mWatched KESTLE_GUARDED_BY(mLock);
    // Recipients are being told, on mTeller; other threads that find the
    // host gone wait for it (mTold).
    bool mTelling KESTLE_GUARDED_BY(mLock) = false;
    std::thread::id mTeller KESTLE_GUARDED_BY(mLock);
    CondVar mTold;
    // A call found the host gone. Links that ended otherwise (our own
    // deadline, a broken reply) say nothing of it: the next call asks anew.
    bool mGone KESTLE_GUARDED_BY(mLock) = false;
};

class RemoteKestle final : public IKestle {
  public:
    RemoteKestle(sp<HostLinks> links, String16 name, uint32_t object)
        : mLinks(std::move(links)), mName(std::move(name)), mObject(object) {}
    ~RemoteKestle() override { mLinks->forget(this); }

    status_t invoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        return mLinks->transact(mName, mObject, code, data, reply, flags);
    }
    status_t linkToDeath(const sp<DeathRecipient>& recipient) override {
        return mLinks->linkToDeath(this, mName, recipient);
    }
    status_t unlinkToDeath(const sp<DeathRecipient>& recipient) override {
        return mLinks->unlinkToDeath(this, recipient);
    }

  private:
    sp<HostLinks> mLinks;
    String16 mName;
    uint32_t mObject;
};

// An object of this process reached through the directory: a direct call
// on the calling thread, which reports this process as the caller.
class InProcessKestle final : public IKestle {
  public:
    explicit InProcessKestle(sp<LocalKestle> object) : mObject(std::move(object)) {}

    status_t invoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override;

  private:
    sp<LocalKestle> mObject;
};

}  // namespace kestle
