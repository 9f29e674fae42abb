// The per-user byte share that the directory and each host keep: what is
// over it, who is paused, who is read again and in which order, the one
// member read on to finish a frame, and counts that neither wrap nor stay
// behind when members leave.
#include "kestle/base/user_shares.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "kestle/wire/limits.h"

namespace kestle {
namespace {

constexpr size_t kShare = kMaxPendingBytesPerUser;
constexpr uid_t kUser = 1000;
constexpr uid_t kOther = 2000;
constexpr size_t kMax = std::numeric_limits<size_t>::max();

using Ids = std::vector<uint64_t>;

// Members 1..n of kUser and 101..100+n of kOther, as a host's links or the
// directory's peers.
class UserSharesTest : public ::testing::Test {
  protected:
    UserShares::Member& m(size_t i) { return member(kUser, i); }
    UserShares::Member& other(size_t i) { return member(kOther, 100 + i); }

    UserShares::Member& member(uid_t user, uint64_t id) {
        for (auto& held : mMembers) {
            if (held->id() == id) {
                return *held;
            }
        }
        mMembers.push_back(std::make_unique<UserShares::Member>(user, id));
        return *mMembers.back();
    }

    UserShares shares{kShare};

  private:
    std::vector<std::unique_ptr<UserShares::Member>> mMembers;
};

struct Account {
    uint64_t member;  // of kUser
    size_t input;
    size_t output;
};

struct ShareCase {
    const char* what;
    std::vector<Account> accounts;  // in order; a member's last one counts
    size_t bytes;
    size_t output;
    bool over;
};

TEST_F(UserSharesTest, BytesOfAllTheUsersMembersAgainstTheShare) {
    const std::vector<ShareCase> cases = {
            {"nothing held", {{1, 0, 0}}, 0, 0, false},
            {"input and output of one",
             {{1, kShare / 2, kShare / 4}},
             3 * kShare / 4,
             kShare / 4,
             false},
            {"exactly the share is within it", {{1, kShare - 10, 10}}, kShare, 10, false},
            {"one byte past it", {{1, kShare, 1}}, kShare + 1, 1, true},
            {"two members together",
             {{1, kShare / 2, 0}, {2, kShare / 2 + 1, 0}},
             kShare + 1,
             0,
             true},
            {"an account replaces the last", {{1, 2 * kShare, kShare}, {1, 5, 0}}, 5, 0, false},
            {"and may grow it again", {{1, 5, 0}, {2, 7, 3}, {1, kShare, 0}}, kShare + 10, 3, true},
    };
    for (const ShareCase& c : cases) {
        SCOPED_TRACE(c.what);
        UserShares fresh{kShare};
        std::vector<std::unique_ptr<UserShares::Member>> members;
        for (uint64_t id = 1; id <= 2; ++id) {
            members.push_back(std::make_unique<UserShares::Member>(kUser, id));
        }
        for (const Account& a : c.accounts) {
            fresh.account(*members[a.member - 1], a.input, a.output, false);
        }
        EXPECT_EQ(fresh.bytes(kUser), c.bytes);
        EXPECT_EQ(fresh.output(kUser), c.output);
        EXPECT_EQ(fresh.over(kUser), c.over);
        for (const auto& member : members) {
            EXPECT_EQ(fresh.mayRead(*member), !c.over);
        }
        // Another user's share is its own.
        EXPECT_EQ(fresh.bytes(kOther), 0u);
        EXPECT_FALSE(fresh.over(kOther));
    }
}

TEST_F(UserSharesTest, UnderTheShareEveryPausedMemberIsReadAgainOldestPausedFirst) {
    shares.account(m(1), kShare + 1, 0, false);
    for (uint64_t id : {3, 1, 4, 2}) {
        shares.pause(m(id));
    }
    shares.pause(m(3));  // paused twice is paused once, in its first place
    shares.unpause(m(4));
    EXPECT_FALSE(m(4).paused());
    EXPECT_TRUE(m(3).paused());

    // Over: nobody is read, by either rule (no member has a request left).
    EXPECT_EQ(shares.resume(kUser), Ids{});
    EXPECT_EQ(shares.settle(kUser), Ids{});
    EXPECT_TRUE(m(1).paused());

    shares.account(m(1), kShare, 0, false);
    EXPECT_EQ(shares.resume(kUser), (Ids{3, 1, 2}));
    for (uint64_t id : {1, 2, 3}) {
        EXPECT_FALSE(m(id).paused()) << id;
        EXPECT_TRUE(shares.mayRead(m(id))) << id;
    }
    EXPECT_EQ(shares.resume(kUser), Ids{}) << "each is read again once";

    // Pausing again after a resume starts a new order.
    shares.pause(m(2));
    shares.pause(m(1));
    EXPECT_EQ(shares.settle(kUser), (Ids{2, 1}));
}

TEST_F(UserSharesTest, OneUsersPausesAreNotAnothers) {
    shares.account(m(1), kShare + 1, 0, false);
    shares.pause(m(1));
    shares.pause(other(1));
    EXPECT_EQ(shares.resume(kUser), Ids{});
    EXPECT_EQ(shares.resume(kOther), Ids{101}) << "its user is under the share";
    EXPECT_TRUE(m(1).paused());
}

// Over the share with nothing to write, the bytes are unfinished requests:
// one paused member with a request left reads on until it has none.
struct FinisherCase {
    const char* what;
    std::vector<bool> requestLeft;  // of members 1..n, paused in that order
    size_t output;                  // unwritten output of member 1
    uint64_t chosen;                // 0: none
};

TEST_F(UserSharesTest, OverTheShareOneMemberFinishesItsFrame) {
    const std::vector<FinisherCase> cases = {
            {"the oldest paused with a request left", {false, true, true}, 0, 2},
            {"none has a request left", {false, false}, 0, 0},
            {"a reply waits: it drains on its own first", {true, true}, 1, 0},
    };
    for (const FinisherCase& c : cases) {
        SCOPED_TRACE(c.what);
        UserShares fresh{kShare};
        std::vector<std::unique_ptr<UserShares::Member>> members;
        for (size_t i = 0; i < c.requestLeft.size(); ++i) {
            members.push_back(std::make_unique<UserShares::Member>(kUser, i + 1));
            const size_t input = (kShare + 1) / c.requestLeft.size() + 1;
            fresh.account(*members[i], input, i == 0 ? c.output : 0, c.requestLeft[i]);
            fresh.pause(*members[i]);
        }
        ASSERT_TRUE(fresh.over(kUser));
        EXPECT_EQ(fresh.resume(kUser), Ids{}) << "the directory's rule chooses none";
        EXPECT_EQ(fresh.finisher(kUser), 0u);
        const Ids chosen = fresh.settle(kUser);
        EXPECT_EQ(chosen, c.chosen != 0 ? Ids{c.chosen} : Ids{});
        EXPECT_EQ(fresh.finisher(kUser), c.chosen);
        for (const auto& member : members) {
            const bool finisher = member->id() == c.chosen;
            EXPECT_EQ(fresh.mayRead(*member), finisher) << member->id();
            EXPECT_EQ(member->paused(), !finisher) << member->id();
        }
    }
}

TEST_F(UserSharesTest, TheNextFinisherIsChosenOnlyOnceTheFirstHasFinished) {
    for (uint64_t id = 1; id <= 3; ++id) {
        shares.account(m(id), kShare / 2, 0, true);
        shares.pause(m(id));
    }
    EXPECT_EQ(shares.settle(kUser), Ids{1});
    // Reading on, its frame grows and is still part way: it stays the one.
    shares.account(m(1), kShare, 0, true);
    EXPECT_EQ(shares.settle(kUser), Ids{});
    EXPECT_TRUE(shares.mayRead(m(1)));
    EXPECT_FALSE(shares.mayRead(m(2)));

    // Answered, its reply waits: no finisher, and none chosen while the
    // reply is there to drain.
    shares.account(m(1), 0, kShare / 2, false);
    EXPECT_EQ(shares.finisher(kUser), 0u);
    EXPECT_FALSE(shares.mayRead(m(1)));
    EXPECT_EQ(shares.settle(kUser), Ids{});

    // Still over once the reply is out (two halves and a byte): the next.
    shares.account(m(1), 0, 0, false);
    shares.account(m(3), kShare / 2 + 1, 0, true);
    EXPECT_EQ(shares.settle(kUser), Ids{2});

    // Under the share: every paused member is read and the finisher rule
    // is off.
    shares.account(m(3), 0, 0, false);
    EXPECT_EQ(shares.settle(kUser), Ids{3});
    EXPECT_EQ(shares.finisher(kUser), 0u);
}

TEST_F(UserSharesTest, AMemberThatLeavesTakesItsBytesItsPauseAndItsFinishing) {
    for (uint64_t id = 1; id <= 3; ++id) {
        shares.account(m(id), kShare / 2, 0, true);
        shares.pause(m(id));
    }
    EXPECT_EQ(shares.settle(kUser), Ids{1});

    // The finisher leaves: another is chosen.
    shares.leave(m(1));
    EXPECT_EQ(shares.bytes(kUser), kShare);
    EXPECT_EQ(shares.finisher(kUser), 0u);
    shares.account(m(4), 1, 0, false);
    EXPECT_EQ(shares.settle(kUser), Ids{2});

    // A paused member leaves: it is read by nobody.
    shares.leave(m(3));
    EXPECT_FALSE(m(3).paused());
    EXPECT_EQ(shares.bytes(kUser), kShare / 2 + 1);
    shares.pause(m(4));
    EXPECT_EQ(shares.settle(kUser), Ids{4});

    // The last ones leave: nothing of the user is kept.
    for (uint64_t id : {2, 4}) {
        shares.leave(m(id));
    }
    EXPECT_EQ(shares.bytes(kUser), 0u);
    EXPECT_EQ(shares.users(), 0u);
}

TEST_F(UserSharesTest, CountsNeitherWrapNorGoBelowNothing) {
    // Leaving twice, or without ever holding anything, takes nothing more.
    shares.account(m(1), 10, 5, false);
    shares.account(m(2), 20, 0, false);
    shares.leave(m(1));
    shares.leave(m(1));
    shares.leave(m(3));
    EXPECT_EQ(shares.bytes(kUser), 20u);
    EXPECT_EQ(shares.output(kUser), 0u);

    // Sums past what a count holds stop at its top: over the share, not
    // under it by wrapping.
    shares.account(m(1), kMax, kMax, false);
    EXPECT_EQ(shares.bytes(kUser), kMax);
    EXPECT_TRUE(shares.over(kUser));
    shares.account(m(2), kMax / 2 + 1, 0, false);
    EXPECT_EQ(shares.bytes(kUser), kMax);
    EXPECT_EQ(shares.output(kUser), kMax);

    // And every member's leave brings the user back to nothing.
    shares.leave(m(1));
    shares.leave(m(2));
    EXPECT_EQ(shares.bytes(kUser), 0u);
    EXPECT_EQ(shares.output(kUser), 0u);
    EXPECT_EQ(shares.users(), 0u);
}

}  // namespace
}  // namespace kestle
