// IKestle: an object that takes transactions, local or in another process.
#pragma once

#include <cstdint>

#include "kestle/Parcel.h"
#include "kestle/RefBase.h"
#include "kestle/Status.h"
#include "kestle/String16.h"

namespace kestle {

// The code every object answers with its interface name, one string in the
// reply: the characters '_' 'N' 'T' 'F', '_' in the most significant byte.
inline constexpr uint32_t INTERFACE_QUERY_CODE = 0x5F4E5446;

class IKestle : public RefBase {
  public:
    // Sends one transaction and waits for the answer. On return `reply`
    // holds the reply data. The status is OK, the object's own status, or a
    // transport failure (DEAD_PEER, TOO_LARGE, PROTOCOL_ERROR, ...), which
    // is also left in reply->error(). flags is 0 for a synchronous call.
    virtual status_t invoke(uint32_t code, const Parcel& data, Parcel* reply,
                            uint32_t flags = 0) = 0;
};

// An object hosted by this process. The runtime answers the interface query
// for it; every other code goes to onTransact.
class LocalKestle : public IKestle {
  public:
    explicit LocalKestle(String16 interfaceName) : mInterfaceName(std::move(interfaceName)) {}

    const String16& interfaceName() const { return mInterfaceName; }
    status_t invoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override;

  protected:
    // Fills `reply` and returns a status; UNKNOWN_CODE for a code the object
    // does not know. The caller gets the status and whatever was written to
    // `reply`. The runtime does not look inside `data`: checking the
    // interface token, where the object wants one, is the object's own
    // business. Called on the thread that runs serve(), one call at a time.
    virtual status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                uint32_t flags) = 0;

  private:
    String16 mInterfaceName;
};

}  // namespace kestle
