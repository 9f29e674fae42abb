#include "kestle/objects/remote_kestle.h"

#include <algorithm>
#include <vector>

#include "kestle/objects/call_context.h"
#include "kestle/objects/reply.h"
#include "kestle/wire/limits.h"

namespace kestle {

namespace {

// The hosts this thread holds a link to now, for calls it has not had the
// answer to: a call nested in them (a chain that came back to this thread)
// never waits for those links, which only this thread can free.
thread_local std::vector<const HostLinks*> tHeld;

bool holdsLinkTo(const HostLinks* links) {
    return std::find(tHeld.begin(), tHeld.end(), links) != tHeld.end();
}

}  // namespace

void HostLinks::add(UniqueFd fd) {
    sp<HostLink> link = makeStrong<HostLink>(std::move(fd));
    MutexLock hold(mLock);
    // A link that comes with a find after a restart of the directory, when
    // an idle one is kept already, is one too many: closed.
    const bool idle = std::any_of(mIdle.begin(), mIdle.end(),
                                  [](const sp<HostLink>& c) { return !c->dead(); });
    if (!idle && mIdle.size() + mBusy < kMaxLinksPerHost) {
        mIdle.push_back(std::move(link));
        mFreed.notifyOne();
    }
}

bool HostLinks::usable() {
    MutexLock hold(mLock);
    for (const sp<HostLink>& link : mIdle) {
        if (!link->dead()) {
            return true;
        }
    }
    return mBusy > 0;
}

sp<HostLink> HostLinks::take(const String16& name, uint32_t object, status_t* status) {
    std::chrono::steady_clock::time_point deadline;
    const bool bounded = callDeadline(&deadline);
    bool refused = false;  // the directory said no once: wait for ours instead
    // Nested in a call of this thread's own to the host, it may go past
    // the bound by as many links as calls can nest.
    const bool nested = holdsLinkTo(this);
    const size_t bound = kMaxLinksPerHost + (nested ? kMaxNestedLinksPerHost : 0);
    MutexLock hold(mLock);
    for (;;) {
        while (!mIdle.empty()) {
            // The most recently used first: its host thread is likely warm.
            sp<HostLink> link = std::move(mIdle.back());
            mIdle.pop_back();
            if (!link->dead()) {
                ++mBusy;
                return link;
            }
        }
        if (!refused && mBusy + mAsking < bound) {
            ++mAsking;
            hold.unlock();
            UniqueFd fd;
            status_t got = mSource->newLink(name, mHost, object, &fd);
            hold.lock();
            --mAsking;
            if (got == OK && fd.valid()) {
                ++mBusy;
                return makeStrong<HostLink>(std::move(fd));
            }
            if (mBusy == 0 && mIdle.empty()) {
                // Nothing to wait for: no call of ours holds a connection.
                *status = got == OK ? DEAD_PEER : got;
                return nullptr;
            }
            // Refused (a limit) while others are in use: wait for one.
            refused = true;
            continue;
        }
        if (mBusy == 0 && mAsking == 0 && mIdle.empty()) {
            *status = DEAD_PEER;
            return nullptr;
        }
        if (nested) {
            *status = OVER_LIMIT;  // what frees a link waits for this thread
            return nullptr;
        }
        if (!bounded) {
            mFreed.wait(mLock);
        } else if (!mFreed.waitUntil(mLock, deadline) && mIdle.empty()) {
            *status = TIMED_OUT;
            return nullptr;
        }
    }
}

void HostLinks::give(const sp<HostLink>& link, bool keep) {
    MutexLock hold(mLock);
    --mBusy;
    // Links taken past the bound by nested calls go once they are done.
    if (keep && !link->dead() && mIdle.size() + mBusy < kMaxLinksPerHost) {
        mIdle.push_back(link);
    }
    // Also when it died: a waiter may now ask for a new one.
    mFreed.notifyOne();
}

status_t HostLinks::transact(const String16& name, uint32_t object, uint32_t code,
                             const Parcel& data, Parcel* reply, uint32_t flags) {
    status_t status = OK;
    sp<HostLink> link = take(name, object, &status);
    if (link == nullptr) {
        failReply(reply, status);
        if (status == DEAD_PEER) {
            died();  // no link left, and the directory knows of none
        }
        return status;
    }
    const bool fresh = !link->answered();
    tHeld.push_back(this);
    status = link->transact(object, code, data, reply, flags);
    tHeld.pop_back();
    // A host over its bound for our user answers a new link's first call so
    // and closes it: the host lives, and the link is not kept.
    const bool refused = fresh && status == OVER_LIMIT;
    // Ended from the host's side, not by a deadline of ours nor by a
    // DEAD_PEER that the host's handler answered with.
    const bool gone = !refused && link->dead() && link->deathCause() == DEAD_PEER;
    give(link, !refused);
    if (gone) {
        died();
    }
    return status;
}

status_t HostLinks::linkToDeath(const void* handle, const String16& name,
                                const sp<DeathRecipient>& recipient) {
    if (recipient == nullptr) {
        return BAD_ARGUMENT;
    }
    bool watch = false;
    {
        MutexLock hold(mLock);
        if (mGone) {
            return DEAD_PEER;
        }
        for (const Recipient& linked : mRecipients) {
            if (linked.handle == handle && linked.recipient == recipient) {
                return OK;
            }
        }
        mRecipients.push_back({handle, name, recipient});
        if (std::find(mWatched.begin(), mWatched.end(), name) == mWatched.end()) {
            mWatched.push_back(name);
            watch = true;
        }
    }
    if (watch) {
        // So that the death is told without a call, within moments of it.
        mSource->watchDeath(name, sp<HostLinks>(this));
    }
    return OK;
}

std::vector<String16> HostLinks::unneeded() {
    std::vector<String16> names;
    for (auto it = mWatched.begin(); it != mWatched.end();) {
        const bool needed = std::any_of(mRecipients.begin(), mRecipients.end(),
                                        [&](const Recipient& r) { return r.name == *it; });
        if (needed) {
            ++it;
        } else {
            names.push_back(std::move(*it));
            it = mWatched.erase(it);
        }
    }
    return names;
}

void HostLinks::unwatch(std::vector<String16> names) {
    for (const String16& name : names) {
        mSource->unwatchDeath(name, this);
    }
}

status_t HostLinks::unlinkToDeath(const void* handle, const sp<DeathRecipient>& recipient) {
    std::vector<String16> names;
    sp<DeathRecipient> gone;  // released outside the lock
    {
        MutexLock hold(mLock);
        auto it = std::find_if(mRecipients.begin(), mRecipients.end(), [&](const Recipient& r) {
            return r.handle == handle && r.recipient == recipient;
        });
        if (it == mRecipients.end()) {
            return BAD_ARGUMENT;
        }
        gone = std::move(it->recipient);
        mRecipients.erase(it);
        names = unneeded();
    }
    unwatch(std::move(names));
    return OK;
}

void HostLinks::forget(const void* handle) {
    std::vector<Recipient> gone;  // released outside the lock
    std::vector<String16> names;
    {
        MutexLock hold(mLock);
        for (auto it = mRecipients.begin(); it != mRecipients.end();) {
            if (it->handle == handle) {
                gone.push_back(std::move(*it));
                it = mRecipients.erase(it);
            } else {
                ++it;
            }
        }
        names = unneeded();
    }
    unwatch(std::move(names));
}

void HostLinks::died() {
    std::vector<Recipient> told;
    std::vector<String16> names;
    {
        MutexLock hold(mLock);
        mGone = true;
        if (mTelling && mTeller != std::this_thread::get_id()) {
            // The notice thread is telling them: a call that found the host
            // gone returns once they are told, as when it tells them itself.
            while (mTelling) {
                mTold.wait(mLock);
            }
            return;
        }
        if (mRecipients.empty()) {
            return;
        }
        told.swap(mRecipients);
        names.swap(mWatched);
        mTelling = true;
        mTeller = std::this_thread::get_id();
    }
    unwatch(std::move(names));
    for (Recipient& r : told) {
        r.recipient->onDeath();
    }
    MutexLock hold(mLock);
    mTelling = false;
    mTold.notifyAll();
}

status_t InProcessKestle::invoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    if (data.error() != OK) {
        // As a remote call would: an incomplete parcel is never delivered.
        return failReply(reply, data.error());
    }
    return dispatchLocalCall(*mObject, code, data, reply, flags);
}

}  // namespace kestle
