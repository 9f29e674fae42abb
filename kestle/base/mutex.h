// The runtime's one mutex type, annotated for clang's thread-safety
// analysis (-Wthread-safety, an error in the clang build), with a scoped
// lock and a condition variable to go with it. docs/threads.md lists every
// mutex of the runtime, what it guards and the order they are taken in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KESTLE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTLE_THREAD_ANNOTATION(x)
#endif

#define KESTLE_CAPABILITY(x) KESTLE_THREAD_ANNOTATION(capability(x))
#define KESTLE_SCOPED_CAPABILITY KESTLE_THREAD_ANNOTATION(scoped_lockable)
#define KESTLE_GUARDED_BY(x) KESTLE_THREAD_ANNOTATION(guarded_by(x))
#define KESTLE_PT_GUARDED_BY(x) KESTLE_THREAD_ANNOTATION(pt_guarded_by(x))
#define KESTLE_REQUIRES(...) KESTLE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KESTLE_EXCLUDES(...) KESTLE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KESTLE_ACQUIRE(...) KESTLE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KESTLE_RELEASE(...) KESTLE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KESTLE_ACQUIRED_BEFORE(...) KESTLE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define KESTLE_NO_THREAD_SAFETY_ANALYSIS KESTLE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kestle {

class CondVar;

// The order the runtime's mutexes are taken in (docs/threads.md): a thread
// takes a mutex only of a higher rank than every one it holds. Checked as
// each is taken in the sanitizer builds (KESTLE_LOCK_CHECKS), where the
// analysis cannot see: across functions and objects.
enum class LockRank : unsigned char {
    kHandle = 1,   // defaultServiceManager()'s: may be held across a call
    kRegistering,  // DirectoryClient::mRegistering: may be held across a call
    kClient,       // DirectoryClient::mLock
    kLinks,        // DirectoryLine::mLock, HostLinks::mLock
    kPool,         // Pool::mLock
    kTracers,      // tracing::Registry::lock
    kChains,       // Chains::lock
    kNotifier,     // Notifier::mLock
    kConnection,   // Connection::mLock: the innermost, only to take a turn
};

namespace lock_checks {
#if defined(KESTLE_LOCK_CHECKS)
void taking(LockRank rank, const char* name);
void released(LockRank rank);
// Called before a system call that can block: no mutex may be held but
// those that may be held across a call (kHandle, kRegistering).
void mayBlock(const char* call);
#else
inline void taking(LockRank, const char*) {}
inline void released(LockRank) {}
inline void mayBlock(const char*) {}
#endif
}  // namespace lock_checks

class KESTLE_CAPABILITY("mutex") Mutex {
  public:
    // `name` is what a report of a wrong order calls it.
    constexpr Mutex(LockRank rank, const char* name) : mRank(rank), mName(name) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() KESTLE_ACQUIRE() {
        lock_checks::taking(mRank, mName);
        mMutex.lock();
    }
    void unlock() KESTLE_RELEASE() {
        mMutex.unlock();
        lock_checks::released(mRank);
    }

  private:
    friend class CondVar;
    std::mutex mMutex;
    const LockRank mRank;
    const char* const mName;
};

// Holds a Mutex for its scope; unlock() and lock() let go of it and take
// it again within the scope.
class KESTLE_SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) KESTLE_ACQUIRE(mutex) : mMutex(mutex) { mMutex.lock(); }
    ~MutexLock() KESTLE_RELEASE() {
        if (mHeld) {
            mMutex.unlock();
        }
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() KESTLE_RELEASE() {
        mHeld = false;
        mMutex.unlock();
    }
    void lock() KESTLE_ACQUIRE() {
        mMutex.lock();
        mHeld = true;
    }

  private:
    Mutex& mMutex;
    bool mHeld = true;
};

// Waits on a Mutex the caller holds, which it holds again on return.
class CondVar {
  public:
    void wait(Mutex& mutex) KESTLE_REQUIRES(mutex) {
        std::unique_lock<std::mutex> held(mutex.mMutex, std::adopt_lock);
        mCondition.wait(held);
        held.release();
    }
    // False when `at` came first.
    bool waitUntil(Mutex& mutex, std::chrono::steady_clock::time_point at) KESTLE_REQUIRES(mutex) {
        std::unique_lock<std::mutex> held(mutex.mMutex, std::adopt_lock);
        const bool woken = mCondition.wait_until(held, at) == std::cv_status::no_timeout;
        held.release();
        return woken;
    }
    void notifyOne() { mCondition.notify_one(); }
    void notifyAll() { mCondition.notify_all(); }

  private:
    std::condition_variable mCondition;
};

}  // namespace kestle
