// The waits for a name the directory keeps: each for one peer, until the
// name is registered, its deadline passes or (for a wait for the process a
// name is kept for) the name's reservation lapses; at most
// kMaxWaitsPerUser of one user at once. Plain logic: time is handed in, so
// tests drive it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestle/String16.h"

namespace kestle {

class Waits {
  public:
    using Clock = std::chrono::steady_clock;

    // Whether `uid` has all the waits it may have kept.
    bool full(uid_t uid) const;
    // Keeps a wait of peer `id` (of user `uid`) for `name` until `timeout`
    // after `now`; one that is `reserved` ends, too, when the name's
    // reservation lapses. A peer has one wait at a time: one it has is
    // replaced.
    void add(uint32_t id, uid_t uid, String16 name, bool reserved, Clock::time_point now,
             std::chrono::milliseconds timeout);
    // Forgets the wait of `id`; false when it had none.
    bool remove(uint32_t id);
    bool has(uint32_t id) const { return mById.count(id) != 0; }
    // The peers waiting for `name`, in the order they came; with
    // `reservedOnly`, only those whose wait ends with its reservation.
    std::vector<uint32_t> of(const String16& name, bool reservedOnly = false) const;
    // The peers whose deadline passed by `now`, the earliest first.
    std::vector<uint32_t> due(Clock::time_point now) const;
    // The earliest deadline; Clock::time_point::max() when none waits.
    Clock::time_point nextDeadline() const;
    bool empty() const { return mById.empty(); }
    size_t size() const { return mById.size(); }

  private:
    struct Wait {
        uid_t uid;
        String16 name;
        bool reserved;
        Clock::time_point deadline;
    };
    std::unordered_map<uint32_t, Wait> mById;
    std::multimap<String16, uint32_t> mByName;
    std::set<std::pair<Clock::time_point, uint32_t>> mByDeadline;
    std::unordered_map<uid_t, size_t> mOfUser;  // no entry for a user with none
};

}  // namespace kestle
