/*
 * Keeps a running byte total per user and turns it into decisions on whose input is read. The
 * owner reports a member's holdings through account, asks mayRead, and pauses a member that may
 * not be read. Once the bytes change, settle or resume takes members off the paused list and
 * returns their ids for the owner to read again. Shares point straight at members, so leave has to
 * run before a member is destroyed.
 */
#include "kestle/base/user_shares.h"

#include <limits>

namespace kestle {

namespace {

// Sums that cannot wrap: a count that wrapped would pause a user for ever,
// or never.
size_t plus(size_t a, size_t b) {
    return b > std::numeric_limits<size_t>::max() - a ? std::numeric_limits<size_t>::max() : a + b;
}

// Stops at 0, as minus(3, 5) does: after a sum was capped, the parts taken away later can exceed
// what is left.
size_t minus(size_t a, size_t b) {
    return b > a ? 0 : a - b;
}

}  // namespace

// Swaps the member's old count for the new one: with 100 bytes on the user, a member going from 30
// + 10 to 5 + 20 leaves 85. Resumes nobody; that takes a later settle or resume.
void UserShares::account(Member& member, size_t input, size_t output, bool requestLeft) {
    Share& share = mUsers[member.mUser];
    share.bytes =
            plus(minus(share.bytes, plus(member.mInput, member.mOutput)), plus(input, output));
    share.output = plus(minus(share.output, member.mOutput), output);
    member.mInput = input;
    member.mOutput = output;
    member.mRequestLeft = requestLeft;
    if (share.finisher == &member && !requestLeft) {
        share.finisher = nullptr;  // its frame is answered
    }
}

bool UserShares::over(uid_t user) const {
    const Share* share = find(user);
    return share != nullptr && share->bytes > mShare;
}

bool UserShares::mayRead(const Member& member) const {
    const Share* share = find(member.mUser);
    return share == nullptr || share->bytes <= mShare || share->finisher == &member;
}

void UserShares::pause(Member& member) {
    if (member.mPaused) {
        return;
    }
    Share& share = mUsers[member.mUser];
    member.mPaused = true;
    member.mPrevPaused = share.lastPaused;
    member.mNextPaused = nullptr;
    (share.lastPaused != nullptr ? share.lastPaused->mNextPaused : share.firstPaused) = &member;
    share.lastPaused = &member;
}

void UserShares::unpause(Member& member) {
    if (!member.mPaused) {
        return;
    }
    // Finds an existing entry, since forgetIfEmpty keeps a user who has paused members.
    Share& share = mUsers[member.mUser];
    (member.mPrevPaused != nullptr ? member.mPrevPaused->mNextPaused : share.firstPaused) =
            member.mNextPaused;
    (member.mNextPaused != nullptr ? member.mNextPaused->mPrevPaused : share.lastPaused) =
            member.mPrevPaused;
    member.mPaused = false;
    member.mPrevPaused = nullptr;
    member.mNextPaused = nullptr;
}

void UserShares::leave(Member& member) {
    auto it = mUsers.find(member.mUser);
    if (it == mUsers.end()) {
        return;  // it never held anything, or left already
    }
    // Before forgetIfEmpty, which keeps the entry while the list still holds this member.
    unpause(member);
    Share& share = it->second;
    share.bytes = minus(share.bytes, plus(member.mInput, member.mOutput));
    share.output = minus(share.output, member.mOutput);
    member.mInput = 0;
    member.mOutput = 0;
    member.mRequestLeft = false;
    if (share.finisher == &member) {
        share.finisher = nullptr;
    }
    forgetIfEmpty(member.mUser);
}

std::vector<uint64_t> UserShares::resume(uid_t user) {
    std::vector<uint64_t> resumed;
    auto it = mUsers.find(user);
    if (it == mUsers.end() || it->second.bytes > mShare) {
        return resumed;
    }
    Share& share = it->second;
    // Within the share every member may be read, even if the finisher's frame is still incomplete.
    share.finisher = nullptr;
    while (share.firstPaused != nullptr) {
        Member& member = *share.firstPaused;
        resumed.push_back(member.mId);
        unpause(member);
    }
    return resumed;
}

std::vector<uint64_t> UserShares::settle(uid_t user) {
    auto it = mUsers.find(user);
    if (it == mUsers.end() || it->second.bytes <= mShare) {
        return resume(user);
    }
    std::vector<uint64_t> chosen;
    Share& share = it->second;
    if (share.finisher != nullptr || share.output > 0) {
        return chosen;
    }
    // With a share of 100 and three paused members of 60 each, the oldest is chosen at 180; once
    // it is down to 0, the next at 120; at 60, resume returns the third.
    for (Member* member = share.firstPaused; member != nullptr; member = member->mNextPaused) {
        if (member->mRequestLeft) {
            share.finisher = member;
            chosen.push_back(member->mId);
            unpause(*member);
            // Has to stop here: unpause has cleared this member's mNextPaused.
            break;
        }
    }
    return chosen;
}

size_t UserShares::bytes(uid_t user) const {
    const Share* share = find(user);
    return share != nullptr ? share->bytes : 0;
}

size_t UserShares::output(uid_t user) const {
    const Share* share = find(user);
    return share != nullptr ? share->output : 0;
}

uint64_t UserShares::finisher(uid_t user) const {
    const Share* share = find(user);
    return share != nullptr && share->finisher != nullptr ? share->finisher->mId : 0;
}

// Looks up without inserting, so queries leave no entry for an unknown user.
const UserShares::Share* UserShares::find(uid_t user) const {
    auto it = mUsers.find(user);
    return it != mUsers.end() ? &it->second : nullptr;
}

void UserShares::forgetIfEmpty(uid_t user) {
    auto it = mUsers.find(user);
    if (it != mUsers.end() && it->second.bytes == 0 && it->second.output == 0 &&
        it->second.firstPaused == nullptr && it->second.finisher == nullptr) {
        mUsers.erase(it);
    }
}

}  // namespace kestle
