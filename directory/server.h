// The directory's event loop: one thread, one epoll set, non-blocking
// sockets throughout, so no peer can hold up another.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "directory/registry.h"
#include "kestle/base/unique_fd.h"
#include "kestle/wire/frame.h"

namespace kestle {

struct ServerOptions {
    std::string socketPath;
    std::vector<uid_t> allowUids;  // besides root and the daemon's own user
};

class Server {
  public:
    explicit Server(const ServerOptions& options);
    ~Server();

    // Binds the socket, replacing a stale one; false (logged) on failure.
    bool listen();
    // Makes the epoll set and the signal descriptor. After any fork.
    bool setUpLoop();
    // Handles the events of one wait of at most timeoutMs (-1: no bound).
    // -1 to go on, or the exit status once a stop signal came.
    int runOnce(int timeoutMs);
    int run();

  private:
    struct Peer;
    struct User {
        size_t connections = 0;
        size_t pendingBytes = 0;
    };

    void accept();
    void handle(Peer& peer, uint32_t events);
    // Answers the whole frames the peer sent, one at a time while its
    // output is empty. False when the peer broke the protocol.
    bool dispatch(Peer& peer);
    status_t answer(Peer& peer, const Frame& frame, Parcel* reply, UniqueFd* fd);
    status_t doRegister(Peer& peer, Parcel& data, Parcel* reply);
    status_t doFind(Peer& peer, Parcel& data, uint32_t flags, Parcel* reply, UniqueFd* fd);
    void drop(uint32_t id, const char* why);
    void account(Peer& peer);
    void watch(Peer& peer);
    bool mayRegister(uid_t uid) const;

    const ServerOptions& mOptions;
    UniqueFd mListen;
    UniqueFd mEpoll;
    UniqueFd mSignals;
    UniqueFd mSpare;  // given up to accept and refuse a peer when out of descriptors
    ino_t mSocketInode = 0;
    bool mBound = false;
    uint32_t mNextId;  // peer ids are never reused
    std::unordered_map<uint32_t, std::unique_ptr<Peer>> mPeers;
    std::unordered_map<uid_t, User> mUsers;
    std::unordered_set<uint32_t> mPaused;  // peers not read from while their user is over
    Registry mRegistry;
};

// Binds the socket (replacing a stale one) and runs the loop until SIGTERM
// or SIGINT. `ready` is called once the socket listens; it may fork.
// Returns the process exit status; failures are logged to standard error.
int runDirectory(const ServerOptions& options, bool (*ready)());

}  // namespace kestle
