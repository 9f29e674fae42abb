#include "kestle/objects/chains.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestle/base/mutex.h"
#include "kestle/base/unique_fd.h"
#include "kestle/objects/call_context.h"
#include "kestle/wire/limits.h"

namespace kestle {

namespace {

using Handed = std::pair<ChainServer*, void*>;

// What one thread has been handed while it waits in chains.
struct ThreadWaits {
    UniqueFd wake;  // an eventfd: readable while calls wait in `handed`
    int registrations = 0;
    std::vector<Handed> handed;  // under Chains::lock
};

thread_local ThreadWaits tWaits;

// The threads of this process that wait in each chain, innermost last,
// with how deep each has calls nested.
struct Chains {
    Mutex lock{LockRank::kChains, "Chains::lock"};
    std::unordered_map<uint64_t, std::vector<std::pair<ThreadWaits*, int>>> waiting
            KESTLE_GUARDED_BY(lock);
};

// Never destroyed: threads of the program may wait past the end of main.
Chains& chains() {
    static Chains* registry = new Chains;
    return *registry;
}

thread_local ChainServer* tServer = nullptr;  // the pool this thread serves for

std::atomic<int> gServers{0};
std::atomic<int> gWaiting{0};  // registrations in chains()

}  // namespace

void addChainServer() {
    gServers.fetch_add(1, std::memory_order_acq_rel);
}

void removeChainServer() {
    gServers.fetch_sub(1, std::memory_order_acq_rel);
}

void serveOnThread(ChainServer* server) {
    tServer = server;
}

bool hostingInProcess() {
    return gServers.load(std::memory_order_acquire) > 0;
}

bool chainsWaiting() {
    return gWaiting.load(std::memory_order_acquire) > 0;
}

HandOff handOff(uint64_t chain, ChainServer* server, void* link) {
    Chains& registry = chains();
    MutexLock hold(registry.lock);
    auto it = registry.waiting.find(chain);
    if (it == registry.waiting.end()) {
        return HandOff::kNotWaiting;
    }
    auto [waits, depth] = it->second.back();
    if (depth >= kMaxNestedCalls) {
        return HandOff::kTooDeep;
    }
    waits->handed.emplace_back(server, link);
    // Under the registry's lock: the thread cannot stop waiting, and so
    // close its descriptor, meanwhile.
    uint64_t one = 1;
    ssize_t written = ::write(waits->wake.get(), &one, sizeof one);
    (void)written;
    return HandOff::kHanded;
}

ChainWait::ChainWait(uint64_t chain) {
    if (chain == 0 || !hostingInProcess()) {
        return;
    }
    ThreadWaits& waits = tWaits;
    if (!waits.wake.valid()) {
        waits.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!waits.wake.valid()) {
            return;  // then the calls of its chain go to the pool
        }
    }
    Chains& registry = chains();
    {
        MutexLock hold(registry.lock);
        registry.waiting[chain].emplace_back(&waits, CallFrames::depth());
        ++waits.registrations;
        gWaiting.fetch_add(1, std::memory_order_acq_rel);
    }
    mChain = chain;
    if (tServer != nullptr) {
        mSeatFd = tServer->watch();
        mWatched = mSeatFd >= 0 ? tServer : nullptr;
    }
}

void ChainWait::seatReady() {
    if (mWatched != nullptr && !mWatched->watched()) {
        mSeatFd = -1;
    }
}

ChainWait::~ChainWait() {
    if (mChain == 0) {
        return;
    }
    if (mWatched != nullptr) {
        mWatched->unwatch();
    }
    ThreadWaits& waits = tWaits;
    std::vector<Handed> left;
    {
        Chains& registry = chains();
        MutexLock hold(registry.lock);
        auto it = registry.waiting.find(mChain);
        if (it != registry.waiting.end()) {
            auto& stack = it->second;
            for (auto entry = stack.rbegin(); entry != stack.rend(); ++entry) {
                if (entry->first == &waits) {
                    stack.erase(std::next(entry).base());
                    break;
                }
            }
            if (stack.empty()) {
                registry.waiting.erase(it);
            }
        }
        gWaiting.fetch_sub(1, std::memory_order_acq_rel);
        // An outer wait of this thread serves what came in the meantime;
        // with none, nobody would.
        if (--waits.registrations == 0) {
            left.swap(waits.handed);
        }
    }
    for (auto& [server, link] : left) {
        server->serveHanded(link);
    }
}

int ChainWait::fd() const {
    return mChain != 0 ? tWaits.wake.get() : -1;
}

void ChainWait::serveHanded() {
    ThreadWaits& waits = tWaits;
    uint64_t count;
    ssize_t got = ::read(waits.wake.get(), &count, sizeof count);
    (void)got;
    for (;;) {
        std::vector<Handed> handed;
        {
            MutexLock hold(chains().lock);
            handed.swap(waits.handed);
        }
        if (handed.empty()) {
            return;
        }
        for (auto& [server, link] : handed) {
            server->serveHanded(link);
        }
    }
}

}  // namespace kestle
