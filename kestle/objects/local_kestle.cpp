#include "kestle/IKestle.h"

namespace kestle {

status_t LocalKestle::invoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    if (code == INTERFACE_QUERY_CODE) {
        return reply->writeString16(mInterfaceName);
    }
    return onTransact(code, data, reply, flags);
}

}  // namespace kestle
