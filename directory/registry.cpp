#include "directory/registry.h"

#include "kestle/wire/limits.h"

namespace kestle {

bool isValidServiceName(const String16& name) {
    const size_t n = name.size();
    if (n == 0 || n > kMaxNameUnits) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        char16_t u = name[i];
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F)) {
            return false;
        }
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= n || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) {
                return false;
            }
            ++i;  // a whole pair
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

status_t Registry::add(const String16& name, uint32_t host, uint32_t object) {
    if (!isValidServiceName(name)) {
        return INVALID_NAME;
    }
    auto held = mIndex.find(name.view());
    if (held != mIndex.end()) {
        if (held->second->host != host) {
            return NAME_TAKEN;
        }
        held->second->object = object;
        return OK;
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
        size_t entry = 4 + ((end->first.size() + 1) * 2 + 3) / 4 * 4;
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
