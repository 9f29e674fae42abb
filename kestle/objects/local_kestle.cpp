#include "kestle/IKestle.h"

namespace kestle {

// An object of this process lives as long as its callers here: it never
// dies first, so there is nothing to tell.
status_t IKestle::linkToDeath(const sp<DeathRecipient>& recipient) {
    return recipient == nullptr ? BAD_ARGUMENT : OK;
}

status_t IKestle::unlinkToDeath(const sp<DeathRecipient>& recipient) {
    return recipient == nullptr ? BAD_ARGUMENT : OK;
}

status_t LocalKestle::invoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    if (code == INTERFACE_QUERY_CODE) {
        return reply->writeString16(mInterfaceName);
    }
    return onTransact(code, data, reply, flags);
}

}  // namespace kestle
