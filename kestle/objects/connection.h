// Connection: the calling side of one stream to another process.
//
// One transaction is in flight at a time: transact() sends and blocks until
// the reply or the end of the stream. Shared by every proxy on the same
// host through sp<>.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "kestle/Parcel.h"
#include "kestle/RefBase.h"
#include "kestle/wire/frame.h"

namespace kestle {

class Connection : public RefBase {
  public:
    // acceptFds: only the directory passes descriptors; on a connection to
    // a host, any the peer sends are discarded by the kernel.
    Connection(UniqueFd fd, bool acceptFds) : mStream(std::move(fd), acceptFds) {}

    // Sends a transaction to `object` and waits for its reply. The reply's
    // status is returned and its data put in `reply`; a transport failure
    // is returned and left in reply->error(). A descriptor that came with
    // the reply goes to *fd (closed when fd is null). timeoutMs < 0 waits
    // for ever.
    status_t transact(uint32_t object, uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags, UniqueFd* fd = nullptr, int timeoutMs = -1);

    // Connections handed to this process while it waited for a reply; the
    // host loop takes them.
    std::vector<UniqueFd> takeAttached();

    bool dead() const { return mDead; }
    FrameStream& stream() { return mStream; }

  private:
    status_t fail(status_t status, Parcel* reply);

    std::mutex mLock;
    FrameStream mStream;
    std::vector<UniqueFd> mAttached;
    bool mDead = false;
};

// Connects to the Unix socket at `path`. Empty when nobody listens there.
UniqueFd connectUnix(const char* path);

}  // namespace kestle
