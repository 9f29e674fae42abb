// Compiled by the tests with clang's -Wthread-safety -Werror: with
// TOUCH_UNLOCKED it must fail, since a field guarded by a mutex is written
// without it; without, it must compile, so that the failure is the
// analysis and nothing else.
#include "kestle/base/mutex.h"

namespace {

class Counter {
  public:
    void add() {
#ifdef TOUCH_UNLOCKED
        ++mCount;
#else
        kestle::MutexLock hold(mLock);
        ++mCount;
#endif
    }

  private:
    kestle::Mutex mLock{kestle::LockRank::kConnection, "Counter::mLock"};
    int mCount KESTLE_GUARDED_BY(mLock) = 0;
};

}  // namespace

int main() {
    Counter counter;
    counter.add();
    return 0;
}
