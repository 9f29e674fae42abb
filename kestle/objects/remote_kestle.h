// RemoteKestle: the proxy for an object in another process.
#pragma once

#include "kestle/IKestle.h"
#include "kestle/objects/connection.h"

namespace kestle {

class RemoteKestle final : public IKestle {
  public:
    RemoteKestle(sp<Connection> connection, uint32_t object)
        : mConnection(std::move(connection)), mObject(object) {}

    status_t invoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        return mConnection->transact(mObject, code, data, reply, flags);
    }

  private:
    sp<Connection> mConnection;
    uint32_t mObject;
};

}  // namespace kestle
