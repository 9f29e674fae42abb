// The directory's registry: which name belongs to which host, and the rules
// for names. Plain logic without sockets, so it is tested directly; the
// server feeds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestle/Parcel.h"
#include "kestle/Status.h"
#include "kestle/String16.h"
#include "kestle/wire/names.h"

namespace kestle {

class Registry {
  public:
    Registry() = default;
    // Not copied: the index points into the nodes of this one.
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    struct Entry {
        uint32_t host;
        uint32_t object;
    };

    // INVALID_NAME, NAME_TAKEN (held by a live host, this one included),
    // OVER_LIMIT.
    status_t add(const String16& name, uint32_t host, uint32_t object);
    const Entry* find(const String16& name) const;
    // Forgets every name of the host; returns them.
    std::vector<String16> removeHost(uint32_t host);

    // Writes one page of the listing into `reply`: int32 count, the names
    // after `after` (or from the first when null) in ascending order, then
    // int32 1 when more follow. A page never exceeds kMaxParcelSize.
    void writePage(const String16* after, Parcel* reply) const;

    size_t size() const { return mNames.size(); }
    // Every name, in ascending order.
    const std::map<String16, Entry>& names() const { return mNames; }

  private:
    std::map<String16, Entry> mNames;
    // Every name of mNames, by hash: a lookup hashes the name once instead
    // of comparing it at every level of the tree. The views point into the
    // keys of mNames, whose nodes never move.
    std::unordered_map<std::u16string_view, Entry*> mIndex;
    std::unordered_map<uint32_t, std::vector<String16>> mByHost;
};

}  // namespace kestle
