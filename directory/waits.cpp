/*
 * Keeps each wait as a record by id, with a name index, a deadline index and a per-user count
 * beside it. add() and remove() change all four together, so the lookups can trust whichever one
 * they read. add() does not consult full(), so the limit holds only if callers ask first. due()
 * only lists; waits stay until remove().
 */
#include "directory/waits.h"

#include "kestle/wire/limits.h"

namespace kestle {

bool Waits::full(uid_t uid) const {
    auto it = mOfUser.find(uid);
    return it != mOfUser.end() && it->second >= kMaxWaitsPerUser;
}

void Waits::add(uint32_t id, uid_t uid, String16 name, bool reserved, Clock::time_point now,
                std::chrono::milliseconds timeout) {
    remove(id);
    // A far deadline saturates instead of wrapping into the past (compared
    // in milliseconds: the clock's unit would overflow).
    const auto room = std::chrono::floor<std::chrono::milliseconds>(Clock::time_point::max() - now);
    const Clock::time_point deadline = timeout >= room ? Clock::time_point::max() : now + timeout;
    // Copies the name, since the record below takes it by move.
    mByName.emplace(name, id);
    mByDeadline.emplace(deadline, id);
    ++mOfUser[uid];
    mById.emplace(id, Wait{uid, std::move(name), reserved, deadline});
}

bool Waits::remove(uint32_t id) {
    auto it = mById.find(id);
    if (it == mById.end()) {
        return false;
    }
    const Wait& wait = it->second;
    auto [first, last] = mByName.equal_range(wait.name);
    for (auto named = first; named != last; ++named) {
        if (named->second == id) {
            mByName.erase(named);
            break;
        }
    }
    // The stored deadline rebuilds the exact set key. `wait` refers into mById, so that erase
    // comes last.
    mByDeadline.erase({wait.deadline, id});
    auto user = mOfUser.find(wait.uid);
    if (--user->second == 0) {
        mOfUser.erase(user);
    }
    mById.erase(it);
    return true;
}

std::vector<uint32_t> Waits::of(const String16& name, bool reservedOnly) const {
    std::vector<uint32_t> ids;
    auto [first, last] = mByName.equal_range(name);
    for (auto it = first; it != last; ++it) {
        if (!reservedOnly || mById.at(it->second).reserved) {
            ids.push_back(it->second);
        }
    }
    return ids;
}

std::vector<uint32_t> Waits::due(Clock::time_point now) const {
    std::vector<uint32_t> ids;
    // A deadline equal to `now` is due; equal deadlines come out by ascending id.
    for (auto it = mByDeadline.begin(); it != mByDeadline.end() && it->first <= now; ++it) {
        ids.push_back(it->second);
    }
    return ids;
}

Waits::Clock::time_point Waits::nextDeadline() const {
    return mByDeadline.empty() ? Clock::time_point::max() : mByDeadline.begin()->first;
}

}  // namespace kestle
