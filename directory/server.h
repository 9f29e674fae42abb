// The directory's event loop: one thread, one epoll set, non-blocking
// sockets throughout, so no peer can hold up another.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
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
    explicit Server(ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Takes the lock beside the socket (PATH.lock), replaces a stale socket
    // and binds; false (logged) on failure, "already running" when another
    // directory holds the lock. The lock is held as long as this object,
    // in whichever process it ends up after a fork.
    bool listen();
    // Makes the epoll set and the signal descriptor. After any fork.
    bool setUpLoop();
    // Handles the events of one wait of at most timeoutMs (-1: no bound; the
    // wait ends earlier when a window of logged refusals closes). -1 to go
    // on, or the exit status once a stop signal came.
    int runOnce(int timeoutMs);
    int run();

  private:
    struct Peer;
    struct User {
        size_t connections = 0;
        size_t pendingBytes = 0;
        size_t waits = 0;                     // its peers waiting for a name
        size_t names = 0;                     // registered by its peers
        size_t unreadLinks = 0;               // Peer::unreadLinks of its peers
        std::unordered_set<uint32_t> paused;  // its peers not read while it is over its share
    };
    using Clock = std::chrono::steady_clock;
    // Refusals of one user logged since `start`; the rest are counted and
    // reported in one line when the window closes.
    struct RefusalWindow {
        Clock::time_point start;
        size_t logged = 0;
        uint64_t leftOut = 0;
    };

    bool lock();
    bool bindInFolder(sockaddr_un& addr);
    void accept();
    void handle(Peer& peer, uint32_t events);
    // Answers the whole frames the peer sent, one at a time while its
    // output is empty. False when the peer broke the protocol.
    bool dispatch(Peer& peer);
    // Queues the peer to be served again when its last batch left frames.
    void comeBack(Peer& peer);
    status_t answer(Peer& peer, const Frame& frame, Parcel* reply, UniqueFd* fd);
    status_t doRegister(Peer& peer, Parcel& data, Parcel* reply);
    status_t doFind(Peer& peer, Parcel& data, uint32_t flags, Parcel* reply, UniqueFd* fd);
    // A wait: answered now (registered, a zero timeout, a refusal), or
    // kept, with peer.waiting set, until finishWait.
    status_t doWait(Peer& peer, Parcel& data);
    // Answers a kept wait and lets the peer's next requests be read.
    void finishWait(uint32_t id, status_t status);
    void forgetWait(Peer& peer);
    // Answers the waits whose deadline passed, then serves the peers whose
    // wait was answered.
    void settleWaits();
    // Milliseconds until the next wait's deadline; -1 when none waits.
    int waitTimeoutMs() const;
    void drop(uint32_t id, const char* why);
    void account(Peer& peer);
    // Whether the peer has read all that was sent to it.
    bool allRead(const Peer& peer) const;
    // Forgets the peer's unread links once it has read everything.
    void confirmReads(Peer& peer);
    void resume(uid_t uid);
    void watch(Peer& peer);
    bool mayRegister(uid_t uid) const;
    // Whether a refusal of this user goes into the log now.
    bool mayLogRefusal(uid_t uid);
    // Writes the count of each closed window (every window with `all`).
    void closeRefusalWindows(bool all);
    // Milliseconds until the next window closes; -1 when none is open.
    int refusalWindowTimeoutMs() const;

    const ServerOptions mOptions;
    UniqueFd mFolder;   // the socket's folder, opened once: later steps follow no path
    std::string mName;  // the socket's name in it
    UniqueFd mLock;     // flocked PATH.lock
    UniqueFd mListen;
    UniqueFd mEpoll;
    UniqueFd mSignals;
    UniqueFd mSpare;          // given up to accept and refuse a peer when out of descriptors
    dev_t mSocketDevice = 0;  // the socket file this process made, to remove only that
    ino_t mSocketInode = 0;
    bool mBound = false;
    uint32_t mNextId;  // peer ids are never reused
    std::unordered_map<uint32_t, std::unique_ptr<Peer>> mPeers;
    std::unordered_map<uid_t, User> mUsers;
    // Kept apart from mUsers, which forgets a user with its last
    // connection: reconnecting must not reset the log's budget.
    std::unordered_map<uid_t, RefusalWindow> mRefusals;
    Registry mRegistry;
    // Kept waits, by name and by deadline; peers whose wait was answered
    // and whose further requests are to be served.
    std::multimap<String16, uint32_t> mWaitsByName;
    std::set<std::pair<Clock::time_point, uint32_t>> mWaitDeadlines;
    std::vector<uint32_t> mWoken;
};

// Binds the socket (replacing a stale one) and runs the loop until SIGTERM
// or SIGINT. `ready` is called once the socket listens; it may fork.
// Returns the process exit status; failures are logged to standard error.
int runDirectory(const ServerOptions& options, bool (*ready)());

}  // namespace kestle
