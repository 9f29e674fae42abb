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

#include "directory/log_windows.h"
#include "directory/name_record.h"
#include "directory/registry.h"
#include "directory/reservations.h"
#include "directory/waits.h"
#include "kestle/base/unique_fd.h"
#include "kestle/base/user_shares.h"
#include "kestle/wire/frame.h"
#include "kestle/wire/limits.h"

namespace kestle {

struct ServerOptions {
    std::string socketPath;
    std::vector<uid_t> allowUids;  // besides root and the daemon's own user
    // --own UID:PREFIX: the user may register names that begin with the
    // prefix (code unit by code unit); an empty prefix admits any name.
    std::vector<std::pair<uid_t, String16>> owners;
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
        size_t connections = 0;  // its bytes and paused peers are in mShares
        size_t names = 0;        // registered by its peers
        size_t unreadLinks = 0;  // Peer::unreadLinks of its peers
        size_t watches = 0;      // names (or every name) its peers watch
    };
    using Clock = std::chrono::steady_clock;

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
    status_t doWait(Peer& peer, Parcel& data, uint32_t flags);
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
    // Whether the user may register `name`: root, the daemon's own user,
    // --allow-uid, or an --own prefix of the name.
    bool mayRegister(uid_t uid, const String16& name) const;
    // Whether a refusal of this user goes into the log now.
    bool mayLogRefusal(uid_t uid) { return mayLog(mRefusals, uid); }
    // Whether a registration or departure of this user goes into the log
    // now: always for root and the daemon's own user.
    bool mayLogNote(uid_t uid);
    bool mayLog(LogWindows& windows, uid_t uid);
    // Writes the count of each closed window (every window with `all`).
    void closeRefusalWindows(bool all);
    // Milliseconds until the next window closes; -1 when none is open.
    int refusalWindowTimeoutMs() const;

    // The name record beside the socket (PATH.names).
    void loadRecord();
    // Marks the record to be written, at most every kRecordWriteIntervalMs.
    void recordChanged();
    // Writes the record when it is due (now, with `force`, if changed).
    void settleRecord(bool force);
    int recordTimeoutMs() const;
    // Ends the reservations that lapsed.
    void settleReservations();
    int reservationTimeoutMs() const;
    // The start time of the peer's process, read once.
    uint64_t startTimeOf(Peer& peer);

    // Watching names: docs/protocol.md, "watch".
    status_t doWatch(Peer& peer, Parcel& data, Parcel* reply);
    // Tells the watchers of `name` that it was registered or left.
    void tell(uint32_t kind, const String16& name, pid_t pid, uid_t uid);
    // Queues one event frame to a watcher, unless it is behind.
    void sendEvent(Peer& peer, uint32_t kind, uint64_t seq, const String16* name, pid_t pid,
                   uid_t uid);
    // Writes the snapshot a watcher is owed, while its backlog allows.
    void pump(Peer& peer);
    void forgetWatches(Peer& peer);

    // Tracing calls: docs/protocol.md, "trace".
    status_t doTrace(Peer& peer, Parcel& data);
    // Sends the tracer a pair for each registered name it asked for.
    void traceCurrent(Peer& tracer);
    // A name just registered by `host`: a pair for each tracer that asked.
    void traceRegistered(Peer& host, const String16& name, uint32_t object);
    // One pair: an end to the host in a trace attach frame, the other to
    // the tracer in a trace frame. Drops nobody: a peer whose send fails
    // goes at its next event.
    void startTrace(Peer& tracer, Peer& host, const String16& name, uint32_t object);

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
    UserShares mShares{kMaxPendingBytesPerUser};
    // Kept apart from mUsers, which forgets a user with its last
    // connection: reconnecting must not reset the log's budget.
    LogWindows mRefusals;
    Registry mRegistry;
    // Kept waits; peers whose wait was answered and whose further requests
    // are to be served.
    Waits mWaits;
    std::vector<uint32_t> mWoken;
    // Registrations and departures of users whose log lines are bounded.
    LogWindows mNotes;

    Reservations mReservations;
    bool mRecordDirty = false;
    Clock::time_point mRecordDue;  // not before then: writes are coalesced
    bool mRecordFailed = false;    // its failure is logged once, until a write works

    uint64_t mEventSeq = 0;  // the number of the last event told
    std::unordered_map<std::u16string, std::unordered_set<uint32_t>> mWatchersOf;
    std::unordered_set<uint32_t> mWatchingAll;
    std::unordered_set<uint32_t> mTracers;
};

// Binds the socket (replacing a stale one) and runs the loop until SIGTERM
// or SIGINT. `ready` is called once the socket listens; it may fork.
// Returns the process exit status; failures are logged to standard error.
int runDirectory(const ServerOptions& options, bool (*ready)());

}  // namespace kestle
