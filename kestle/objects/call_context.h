// What the runtime knows about the call a thread is making or handling:
// who called (set by the host around a handler), the thread's deadline
// (set by CallDeadline), and the one way a call enters an object.
#pragma once

#include <chrono>

#include "kestle/IKestle.h"

namespace kestle {

// This process's own effective ids and pid.
CallerIdentity selfIdentity();

// Makes callingIdentity() give *caller on this thread while it lives; null
// stands for this process itself.
class CallerScope {
  public:
    explicit CallerScope(const CallerIdentity* caller);
    ~CallerScope();
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

  private:
    const CallerIdentity* mPrevious;
};

// The thread's deadline: false when it has none.
bool callDeadline(std::chrono::steady_clock::time_point* at);

// Runs one call on a hosted object for `caller` (null: this process). The
// boundary between the runtime and an object's code: an exception that
// escapes the object ends the process here (std::terminate), before it can
// unwind through runtime code that was built without exceptions and leave
// its locks and links half-changed.
status_t dispatchCall(IKestle& object, const CallerIdentity* caller, uint32_t code,
                      const Parcel& data, Parcel* reply, uint32_t flags) noexcept;

}  // namespace kestle
