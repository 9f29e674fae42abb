/*
 * Keeps each name in a map with a deadline fixed on entry; nothing expires by itself, so a lapsed
 * name still has a holder until the caller runs lapse.
 */
#include "directory/reservations.h"

#include <algorithm>

#include "kestle/wire/limits.h"

namespace kestle {

void Reservations::keep(String16 name, const NameRecord::Holder& holder, Clock::time_point now) {
    mKept.emplace(std::move(name),
                  Reservation{holder, now + std::chrono::milliseconds(kReservationMs)});
}

// The pointer leads into the map's node, so it dangles once this name is released or lapses.
const NameRecord::Holder* Reservations::holderOf(const String16& name) const {
    auto it = mKept.find(name);
    return it == mKept.end() ? nullptr : &it->second.holder;
}

void Reservations::release(const String16& name) {
    mKept.erase(name);
}

std::vector<NameRecord::Entry> Reservations::lapse(Clock::time_point now) {
    std::vector<NameRecord::Entry> lapsed;
    for (auto it = mKept.begin(); it != mKept.end();) {
        // A deadline equal to now has lapsed, so waking exactly at nextLapse ends that entry.
        if (it->second.until > now) {
            ++it;
            continue;
        }
        lapsed.push_back({it->first, it->second.holder});
        it = mKept.erase(it);
    }
    return lapsed;
}

Reservations::Clock::time_point Reservations::nextLapse() const {
    Clock::time_point first = Clock::time_point::max();
    // The map is sorted by name, not deadline, so finding the earliest takes a full scan.
    for (const auto& [name, reservation] : mKept) {
        first = std::min(first, reservation.until);
    }
    return first;
}

}  // namespace kestle
