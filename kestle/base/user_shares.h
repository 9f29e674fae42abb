// The bytes each user's members hold against one share, and which of those
// members are paused for it: the one rule behind the directory's peers and
// a host's links (kMaxPendingBytesPerUser in kestle/wire/limits.h says why).
//
// Plain logic: no I/O and no lock of its own. Its owner guards it, with the
// members, as it guards the rest of its state (the directory: its one
// thread; a host: Pool::mLock). What reading a member again means (an
// epoll re-arm, a read) stays with the owner, which gets back the members to
// read again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace kestle {

class UserShares {
  public:
    // One peer or link of a user, kept by its owner beside the rest of its
    // state, at a fixed address from its first account to its leave.
    class Member {
      public:
        Member(uid_t user, uint64_t id) : mUser(user), mId(id) {}
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;

        uid_t user() const { return mUser; }
        uint64_t id() const { return mId; }
        bool paused() const { return mPaused; }

      private:
        friend class UserShares;
        const uid_t mUser;
        const uint64_t mId;
        size_t mInput = 0;  // counted against the user
        size_t mOutput = 0;
        bool mRequestLeft = false;  // its input held bytes of a request when counted
        bool mPaused = false;
        // The user's paused members, oldest first.
        Member* mPrevPaused = nullptr;
        Member* mNextPaused = nullptr;
    };

    explicit UserShares(size_t share) : mShare(share) {}
    UserShares(const UserShares&) = delete;
    UserShares& operator=(const UserShares&) = delete;

    // Counts what the member holds now in place of what it held: its input
    // (the buffer unfinished requests grew, whole) and its unwritten
    // output. `requestLeft`: bytes of a request are left in its input; a
    // finisher with none has finished its frame.
    void account(Member& member, size_t input, size_t output, bool requestLeft);
    // Whether the user holds more than the share.
    bool over(uid_t user) const;
    // Whether the member may be read: its user is within the share, or the
    // member is the user's finisher.
    bool mayRead(const Member& member) const;
    // Not read until the user's resume (or until unpaused).
    void pause(Member& member);
    // Out of the paused ones without a resume: its owner took it on (a
    // host's thread takes a paused link's hang-up).
    void unpause(Member& member);
    // The member goes: its bytes, its pause and its finishing with it.
    // Twice is as once.
    void leave(Member& member);
    // After the user's bytes changed. Within the share, every paused member
    // is read again (oldest paused first), and no finisher is needed.
    // The ids of the members to read again; empty when over.
    std::vector<uint64_t> resume(uid_t user);
    // resume(), and over the share, the finisher rule: with no output
    // waiting, the user's bytes are all unfinished requests, which drain
    // only as they are finished, so one paused member with a request left
    // is read on until it has none (at most one frame and its reply more),
    // and then the next. Its id is returned, or nothing while a finisher
    // reads or output waits, which drains on its own.
    std::vector<uint64_t> settle(uid_t user);

    size_t share() const { return mShare; }
    // What the user holds: all of it, and of it unwritten output.
    size_t bytes(uid_t user) const;
    size_t output(uid_t user) const;
    // The user's finisher's id; 0 when it has none.
    uint64_t finisher(uid_t user) const;
    // Users with anything counted, paused or finishing.
    size_t users() const { return mUsers.size(); }

  private:
    struct Share {
        size_t bytes = 0;
        size_t output = 0;
        Member* firstPaused = nullptr;
        Member* lastPaused = nullptr;
        const Member* finisher = nullptr;
    };

    const Share* find(uid_t user) const;
    // Forgets the user once it holds nothing, so that users who come and go
    // leave no entries behind.
    void forgetIfEmpty(uid_t user);

    const size_t mShare;
    std::unordered_map<uid_t, Share> mUsers;
};

}  // namespace kestle
