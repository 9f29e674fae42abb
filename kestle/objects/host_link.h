// HostLink: the calling side of one link to a host. A call on it carries
// its chain's context, and while it waits the thread serves the calls of
// its chain that come back to this process, and gives up when the caller
// of the call it serves does.
#pragma once

#include <cstdint>

#include "kestle/objects/connection.h"

namespace kestle {

class HostLink final : public Connection {
  public:
    explicit HostLink(UniqueFd fd) : Connection(std::move(fd), false) {}

    // Sends a transaction to `object` and waits for its reply. The reply's
    // status is returned and its data put in `reply`; a transport failure
    // is returned and left in reply->error(). A descriptor that came with
    // the reply goes to *fd (closed when fd is null). The wait ends at the
    // thread's deadline, or after timeoutMs when that is sooner (< 0: no
    // bound of its own), with TIMED_OUT; the link is then dead, since the
    // late reply would be taken for the next call's. When the send fails,
    // a whole reply the host wrote before it went is still taken: a host
    // that refuses a link says why that way.
    status_t transact(uint32_t object, uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags, UniqueFd* fd = nullptr, int timeoutMs = -1);

  private:
    // Reads up to the call's reply.
    status_t awaitReply(const Call& call, status_t sent, Parcel* reply, UniqueFd* fd);
};

}  // namespace kestle
