// The names a restarted directory keeps for the processes that held them
// (read back from the name record), each until kReservationMs after the
// start, or until its holder registers it again. Plain logic: time is
// handed in, so tests drive it.
#pragma once

#include <chrono>
#include <map>
#include <vector>

#include "directory/name_record.h"
#include "kestle/String16.h"

namespace kestle {

class Reservations {
  public:
    using Clock = std::chrono::steady_clock;
    struct Reservation {
        NameRecord::Holder holder;
        Clock::time_point until;
    };
    using Map = std::map<String16, Reservation>;

    // Keeps `name` for `holder` from `now` for kReservationMs; a name kept
    // already stays as it was.
    void keep(String16 name, const NameRecord::Holder& holder, Clock::time_point now);
    // Who `name` is kept for; null when it is kept for nobody.
    const NameRecord::Holder* holderOf(const String16& name) const;
    // The holder registered it: kept no more.
    void release(const String16& name);
    // Ends the reservations that lapsed by `now` and gives them, in the
    // order of their names.
    std::vector<NameRecord::Entry> lapse(Clock::time_point now);
    // When the first reservation lapses; Clock::time_point::max() when none is kept.
    Clock::time_point nextLapse() const;

    bool empty() const { return mKept.empty(); }
    size_t size() const { return mKept.size(); }
    // Every name kept, in ascending order (for the record and the watchers'
    // snapshot).
    const Map& all() const { return mKept; }

  private:
    Map mKept;
};

}  // namespace kestle
