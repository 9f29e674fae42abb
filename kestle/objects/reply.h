// The one shape of a call that fails before any reply came: the caller's
// reply parcel is emptied and carries the failure, which is returned.
#pragma once

#include "kestle/Parcel.h"
#include "kestle/Status.h"

namespace kestle {

inline status_t failReply(Parcel* reply, status_t status) {
    reply->clear();
    reply->setError(status);
    return status;
}

}  // namespace kestle
