#include "directory/registry.h"

#include "kestle/wire/limits.h"

namespace kestle {

status_t Registry::add(const String16& name, uint32_t host, uint32_t object) {
    if (!isValidServiceName(name)) {
        return INVALID_NAME;
    }
    if (mIndex.count(name.view()) != 0) {
        // Also for the host that holds it: a second registration is a
        // mistake to report, not an object to swap in unseen.
        return NAME_TAKEN;
    }
    std::vector<String16>& owned = mByHost[host];
    if (owned.size() >= kMaxNamesPerHost) {
        return OVER_LIMIT;
    }
    owned.push_back(name);
    auto it = mNames.emplace(name, Entry{host, object}).first;
    mIndex.emplace(it->first.view(), &it->second);
    return OK;
}

const Registry::Entry* Registry::find(const String16& name) const {
    auto it = mIndex.find(name.view());
    return it == mIndex.end() ? nullptr : it->second;
}

std::vector<String16> Registry::removeHost(uint32_t host) {
    auto it = mByHost.find(host);
    if (it == mByHost.end()) {
        return {};
    }
    std::vector<String16> names = std::move(it->second);
    mByHost.erase(it);
    for (const String16& name : names) {
        mIndex.erase(name.view());
        mNames.erase(name);
    }
    return names;
}

void Registry::writePage(const String16* after, Parcel* reply) const {
    const auto first = after != nullptr ? mNames.upper_bound(*after) : mNames.begin();
    // Count what fits first, keeping room for the count and the closing
    // word, so the page is always whole and within the limit.
    size_t used = 8;
    int32_t count = 0;
    auto end = first;
    for (; end != mNames.end(); ++end) {
        size_t entry = Parcel::string16Size(end->first.size());
        if (used + entry > kMaxParcelSize) {
            break;
        }
        used += entry;
        ++count;
    }
    reply->writeInt32(count);
    for (auto it = first; it != end; ++it) {
        reply->writeString16(it->first);
    }
    reply->writeInt32(end != mNames.end() ? 1 : 0);
}

}  // namespace kestle
