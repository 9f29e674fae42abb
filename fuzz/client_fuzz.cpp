// The client library against a hostile directory and hosts.
//
// The directory and every host a client reaches are other processes, so
// what they send comes into the library's client as it is: greetings, find
// replies with and without descriptors, listing pages, replies on a host
// link, attach frames while it hosts. Here this process plays all of them.
// A Unix socket in a temporary folder stands for the directory (and is
// $KESTLE_DIRECTORY); a thread makes the client's calls (connectDirectory,
// connectServiceManager, findService, waitForService, listServiceNames,
// invoke, one code of it under a CallDeadline, invokeByName, linkToDeath
// and unlinkToDeath on the handles found, addService and serve); the fuzz
// thread answers each request, on whatever link it comes (a wait's
// connection of its own too), with the next answer of the input, and does
// the input's other records in order.
//
// Input layout:
//   byte 0    n, the number of the client's operations (low 4 bits)
//   n bytes   the operations, see runOperation(): bit 7 picks the second
//             table (runSecondOperation())
//   the rest  records for the peer, each
//     byte   selector
//     u16    size, little-endian
//     size   bytes (fewer when the input ends first)
// The selector's low 2 bits say what the record is:
//   0  a reply frame answering the client's request; the bytes are its data,
//      or, with bit 7, the first byte picks its status from kPeerStatuses
//      and the rest is the data (the status is OK otherwise)
//   1  raw bytes answering the client's request: broken headers, half
//      frames, two frames at once; with bit 5 nothing: the peer holds its
//      answer for kHold (or until the client asks anew), so a deadline
//      passes; with bit 7 nothing either: the directory restarts (every
//      connection to it ends; a client that serves and registers again
//      comes back on a new one, which the records answer)
//   2  an attach frame with the bytes as its payload, sent at once on the
//      last directory connection; with bit 7 a trace attach frame (a
//      tracer's end, whose other end the peer reads and drops) instead
//   3  a transaction with the bytes as its data, sent at once on the last
//      link the peer got by an attach, as a client of the library's host
//      loop: bit 5 to object 1 instead of 0, bit 6 the interface query
//      instead of code 1 (both: code 2, which answers the caller's uid, gid
//      and pid), bit 7 shuts the peer's write side after it
// Bits 2-4 pick the descriptors that go with the frame (fuzz::DescriptorMode;
// the peer keeps the other end of the first socket as a link).
// For 0 and 2, bit 5 makes the header's descriptor count say the opposite
// of what goes with it; for 0 and 1, bit 6 makes the answer "sticky": it
// answers every later request too, and the records after it are not used.
//
// An answer goes on the link of the last request, once the client asked
// again or waits to read (its thread sleeps in a read, as /proc shows),
// so that an answer in pieces reaches it whole. A client that serves asks
// nothing, so an answer then goes out unasked on its directory connection.
// When the records run out, the peer closes its ends of the directory and
// host connections and refuses new ones, so every call must return.
//
// What must hold besides the sanitizers:
//   - every call returns: once the input's answers are used up (a sticky
//     one answers the rest), the client asks at most kRequestsPerOperation
//     per operation, so a listing that never advances fails here, and every
//     wait for the client is bounded; a waitForService may ask again until
//     its deadline, but not past it;
//   - the statuses it returns are in the status table or ones the peer sent
//     in a reply header; a find or listing that fails gives no object or
//     names, and one that says OK with nothing found follows a directory's
//     answer that the name is not there (NO_SUCH_NAME or DEAD_PEER);
//   - a listing is strictly ascending;
//   - waitForService gives an object exactly when it says OK, says
//     TIMED_OUT only once its timeout passed (or the peer said so), and
//     returns within kPromptly of its timeout: a directory that goes away
//     ends it at once, not at the library's own bound after the deadline;
//   - a call under a CallDeadline returns within kPromptly of it;
//   - its requests are whole, well-formed transactions, with no descriptor;
//     a wait goes alone on a connection of its own, right after the hello;
//     on a connection whose greeting the peer refused, the client asks at
//     most the one request it sent ahead (connectServiceManager);
//   - a death recipient is told only while linked (never after a
//     successful unlink, nor after its handle went), once per link, on the
//     client's thread, with no lock held (unlinking it from there says it
//     is being told); linking gives OK or DEAD_PEER, and unlinking a
//     linked recipient OK;
//   - its host loop sends a peer client only whole reply frames, no more
//     than it was asked for, each the answer its call calls for (an echo
//     its own bytes, the interface query the name, callingIdentity() what
//     the attach frame said), and closes every link once the handle is gone;
//   - a call that says OK gives exactly the data of a reply the peer sent
//     as a host (or, to this process's own object, its echo), and one
//     under a deadline times out only once the deadline passed; a listing
//     that says OK holds only names the directory's pages held;
//   - a serve that registers again once after a restart tells the
//     listener; at the end, a directory that refuses the names ends it;
//   - afterwards the process holds exactly the descriptors it held before
//     the input, and the heap is back within kHeapSlack of where it was,
//     having grown by no more than kHeapBound on the way.
#include <fcntl.h>
#include <poll.h>
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// gcc's sanitizers have the call but not the header (fuzz/replay.cpp).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/support.h"
#include "kestle/IKestle.h"
#include "kestle/IServiceDirectory.h"
#include "kestle/Parcel.h"
#include "kestle/objects/directory_client.h"
#include "kestle/objects/notices.h"
#include "kestle/objects/serve_stop.h"
#include "kestle/wire/frame.h"
#include "kestle/wire/limits.h"
#include "kestle/wire/protocol.h"

namespace kestle {
namespace {

// How long the peer waits for the client to ask, answer or return: far
// above what any input needs, so reaching it means a hang.
constexpr auto kWaitBound = std::chrono::seconds(5);

// The most requests one operation may cost when every answer is the same:
// a listing of two pages, then a find (two requests when no link comes)
// and an interface query for each of its first eight names. The others
// cost less: invokeByName two finds and two calls, a wait on a new
// connection its hello, the wait and a find (but see kPromptly).
constexpr size_t kRequestsPerOperation = 2 + 8 * 3;

// The timeouts waitForService is given, and how soon after one it must
// have returned: well within the library's own allowance for a directory
// that does not answer (kHelloTimeoutMs past the deadline), since the peer
// here always answers or goes away.
constexpr std::chrono::milliseconds kWaitTimeouts[] = {
        std::chrono::milliseconds(0), std::chrono::milliseconds(1), std::chrono::milliseconds(20),
        std::chrono::milliseconds(100)};
constexpr std::chrono::milliseconds kLongestWait = kWaitTimeouts[std::size(kWaitTimeouts) - 1];
constexpr auto kPromptly = std::chrono::seconds(2);

// The deadline of the calls made with one (code 0x7FFFFFFF): short, so
// that a peer slow to answer meets it.
constexpr std::chrono::milliseconds kCallDeadline(5);

// How long a hold record keeps the peer from answering: well past the
// deadline.
constexpr std::chrono::milliseconds kHold(30);

// How many connections after a restart the records answer: later ones
// get a directory that refuses the names, so that a serve that keeps
// registering again ends within a bound.
constexpr size_t kAnsweredAfterRestart = 3;
// How long the peer waits for a request of a serve registering again
// before it sends the next answer to its newest connection unasked.
constexpr std::chrono::milliseconds kKeeperAsks(100);
// How long the peer waits for a serve to come back after a restart.
constexpr std::chrono::milliseconds kComeBack(500);

// What a status out-parameter holds before the call: neither in the table
// nor among kPeerStatuses, so one left unset fails the status check.
constexpr status_t kUnset = -0x4B455354;

// How long one wait of the peer lasts: short while it waits for the client
// to fall asleep, which wakes nothing; longer where a descriptor will.
constexpr std::chrono::microseconds kNoWait{0};
constexpr std::chrono::microseconds kStep{100};
constexpr std::chrono::microseconds kLongStep{10000};

constexpr size_t kHeapBound = 64u << 20;
constexpr size_t kHeapSlack = 256u << 10;

// Sockets the peer makes for one input, so that descriptors passed in
// every record cannot exhaust the process's table.
constexpr size_t kSocketsPerInput = 256;

const char* const kNames[] = {"fuzz.a", "fuzz.b", "fuzz.mine", "x"};
const uint32_t kCodes[] = {1, INTERFACE_QUERY_CODE, 2, 0x7FFFFFFF};

// Statuses a reply of the peer may carry: every one of the table, and some
// of a service's own.
constexpr int32_t kPeerStatuses[] = {OK,
                                     UNKNOWN_ERROR,
                                     DEAD_PEER,
                                     UNKNOWN_CODE,
                                     BAD_DATA,
                                     TOO_LARGE,
                                     PERMISSION_DENIED,
                                     NO_SUCH_NAME,
                                     PROTOCOL_ERROR,
                                     NAME_TAKEN,
                                     INVALID_NAME,
                                     OVER_LIMIT,
                                     NO_DIRECTORY,
                                     BAD_ARGUMENT,
                                     1,
                                     7,
                                     255,
                                     INT32_MAX,
                                     INT32_MIN,
                                     static_cast<int32_t>(INTERFACE_QUERY_CODE),
                                     TIMED_OUT};

enum RecordKind : uint8_t { kReplyRecord = 0, kRawRecord = 1, kAttachRecord = 2, kCallRecord = 3 };

struct Record {
    uint8_t selector;
    const uint8_t* bytes;
    size_t size;

    RecordKind kind() const { return static_cast<RecordKind>(selector & 3); }
    uint8_t descriptors() const { return (selector >> 2) & 7; }
    bool flipped() const { return (selector & 0x20) != 0; }
    bool sticky() const { return kind() <= kRawRecord && (selector & 0x40) != 0; }
    bool hold() const { return kind() == kRawRecord && (selector & 0xA0) == 0x20; }
    bool restart() const { return kind() == kRawRecord && (selector & 0x80) != 0; }
    bool trace() const { return kind() == kAttachRecord && (selector & 0x80) != 0; }
};

struct Input {
    std::vector<uint8_t> operations;
    std::vector<Record> records;
};

Input parse(const uint8_t* data, size_t size) {
    Input input;
    size_t i = 0;
    size_t count = size > 0 ? data[i++] & 0x0F : 0;
    for (; count > 0 && i < size; --count) {
        input.operations.push_back(data[i++]);
    }
    while (i < size) {
        const fuzz::RecordHead head = fuzz::readRecordHead(data, size, &i);
        const size_t n = std::min<size_t>(head.word, size - i);
        input.records.push_back({head.selector, data + i, n});
        i += n;
    }
    return input;
}

// --- the client's side ------------------------------------------------------

enum ClientState : int { kBusy, kServing, kDone };

using Clock = std::chrono::steady_clock;

struct WaitResult {
    status_t status;
    Clock::duration took;
    std::chrono::milliseconds timeout;
};

struct ClientRun {
    std::atomic<int> state{kBusy};
    std::atomic<pid_t> tid{0};
    // While a waitForService runs: when it must have returned, in the
    // clock's ticks (0 otherwise). The peer does not count its requests.
    std::atomic<Clock::rep> waitEnds{0};
    std::vector<status_t> statuses;  // what its calls returned
    std::vector<WaitResult> waits;
    size_t emptyFinds = 0;  // finds that said OK and found nothing
    // The thread of a second call made at the same time on one handle.
    std::atomic<pid_t> otherTid{0};
    // A serve that registers again after a restart is between losing the
    // directory and having its names back (or refused).
    std::atomic<bool> againInFlight{false};
    size_t registeredAgain = 0;  // onRegisteredAgain calls
    // Replies of calls that said OK, from a remote object.
    std::vector<std::string> remoteReplies;
    std::vector<Vector<String16>> listings;  // listings that said OK
};

// Code 1 echoes, code 2 answers the caller's uid, gid and pid as the
// runtime reports them; the runtime answers the interface query.
class LocalService final : public LocalKestle {
  public:
    LocalService() : LocalKestle(String16("fuzz.ILocal")) {}

  protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
        if (code == 2) {
            const CallerIdentity caller = callingIdentity();
            reply->writeInt32(static_cast<int32_t>(caller.uid));
            reply->writeInt32(static_cast<int32_t>(caller.gid));
            return reply->writeInt32(caller.pid);
        }
        return code == 1 ? reply->setData(data.data(), data.dataSize()) : UNKNOWN_CODE;
    }
};

struct World {
    std::string path;  // where the peer listens as the directory
    UniqueFd listen;
    UniqueFd wake;  // an eventfd: the client's thread changed state
    sp<LocalKestle> local{new LocalService};
    Parcel big;  // a call's data larger than a socket's buffer
};

World* gWorld = nullptr;

void setState(ClientRun* run, int state) {
    run->state = state;
    uint64_t one = 1;
    FUZZ_CHECK(::write(gWorld->wake.get(), &one, sizeof one) == sizeof one, "eventfd");
}

void checkListing(const Vector<String16>& names) {
    for (size_t i = 1; i < names.size(); ++i) {
        FUZZ_CHECK(names[i - 1] < names[i], "a listing that is not strictly ascending");
    }
}

// Told when the host behind its handle is gone; checks each notice
// against what the client's calls made of it.
class CountingRecipient final : public DeathRecipient {
  public:
    CountingRecipient(IKestle* handle, const ClientRun* run) : handle(handle), run(run) {}

    void onDeath() override {
        FUZZ_CHECK(handle != nullptr, "a death notice after its handle went");
        FUZZ_CHECK(linked, "a death notice to a recipient not linked (unlinked, or told already)");
        const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
        FUZZ_CHECK(tid == run->tid || tid == run->otherTid,
                   "a death notice on another thread than a calling one");
        linked = false;
        ++notices;
        // No lock of the runtime is held, and the notice is under way.
        FUZZ_CHECK(handle->unlinkToDeath(sp<DeathRecipient>(this)) == BAD_ARGUMENT,
                   "a recipient being told could still be unlinked");
    }

    IKestle* handle;  // null once the client let the handle go
    const ClientRun* const run;
    bool linked = false;  // linkToDeath said OK, and since then no unlink or notice
    size_t notices = 0;
};

struct Session {
    sp<IServiceDirectory> directory;
    std::vector<sp<IKestle>> handles;
    std::vector<sp<CountingRecipient>> recipients;  // one for each handle, at its index
    std::vector<sp<CountingRecipient>> dropped;     // those of handles let go
    bool registered = false;                        // an addService on this handle succeeded
};

void keep(Session& s, sp<IKestle> handle, const ClientRun* run) {
    s.recipients.push_back(makeStrong<CountingRecipient>(handle.get(), run));
    s.handles.push_back(std::move(handle));
}

// The scripted directory goes at the end of each run: serving ends with
// it, rather than waiting for the next.
// With `again`, it registers again once, after the first loss.
class StopWhenLost final : public ServeListener {
  public:
    StopWhenLost(ClientRun* run, bool again) : run(run), again(again) {}
    bool onDirectoryLost(status_t) override {
        if (!again) {
            return false;
        }
        again = false;
        run->againInFlight = true;
        return true;
    }
    void onNameRefused(const String16&, status_t why) override {
        if (why != NAME_TAKEN) {
            run->againInFlight = false;
        }
    }
    void onRegisteredAgain(size_t) override {
        ++run->registeredAgain;
        run->againInFlight = false;
    }

  private:
    ClientRun* const run;
    bool again;
};

// What this process's own object answers a call with OK: its echo, its
// interface name, or the caller (this process), as its handler says.
std::string localAnswer(uint32_t code, const Parcel& data) {
    Parcel answer;
    if (code == 1) {
        answer.setData(data.data(), data.dataSize());
    } else if (code == INTERFACE_QUERY_CODE) {
        answer.writeString16(String16("fuzz.ILocal"));
    } else if (code == 2) {
        answer.writeInt32(static_cast<int32_t>(::geteuid()));
        answer.writeInt32(static_cast<int32_t>(::getegid()));
        answer.writeInt32(::getpid());
    }
    return std::string(reinterpret_cast<const char*>(answer.data()), answer.dataSize());
}

// A call whose reply is kept when it says OK: it must be the data of one
// the peer sent as a host, unless it is what this process's own object
// answers (a handle found may be to it).
status_t call(const sp<IKestle>& handle, uint32_t code, const Parcel& data,
              std::vector<std::string>* replies) {
    Parcel reply;
    const status_t status = handle->invoke(code, data, &reply, 0);
    if (status == OK) {
        std::string got(reinterpret_cast<const char*>(reply.data()), reply.dataSize());
        if (handle.get() == gWorld->local.get()) {
            FUZZ_CHECK(got == localAnswer(code, data),
                       "this process's own object did not answer a call as it does");
        } else if (got != localAnswer(code, data)) {
            replies->push_back(std::move(got));
        }
    }
    return status;
}

status_t call(const sp<IKestle>& handle, uint32_t code, const Parcel& data, ClientRun* run) {
    return call(handle, code, data, &run->remoteReplies);
}

void findWithStatus(Session& s, const char* name, ClientRun* run) {
    status_t status = kUnset;
    sp<IKestle> found = s.directory->findService(String16(name), &status);
    FUZZ_CHECK(status == OK || found == nullptr, "a find that failed gave an object");
    run->statuses.push_back(status);
    if (found != nullptr) {
        keep(s, std::move(found), run);
    } else if (status == OK) {
        ++run->emptyFinds;
    }
}

// A check asks for no link and keeps no handle; whatever the peer answers,
// its word is a yes or a no, or a failure that says no.
void checkWithStatus(Session& s, const char* name, ClientRun* run) {
    status_t status = kUnset;
    const bool found = s.directory->checkService(String16(name), &status);
    FUZZ_CHECK(status != kUnset, "a check that did not say how it went");
    FUZZ_CHECK(status == OK || !found, "a check that failed found the name");
    run->statuses.push_back(status);
    if (!found && status == OK) {
        ++run->emptyFinds;
    }
}

void listWithStatus(Session& s, ClientRun* run) {
    status_t status = kUnset;
    Vector<String16> names = s.directory->listServiceNames(&status);
    FUZZ_CHECK(status == OK || names.empty(), "a listing that failed gave names");
    checkListing(names);
    run->statuses.push_back(status);
    if (status == OK) {
        run->listings.push_back(names);
    }
}

// The second table (bit 7 set): low 3 bits pick what the client does,
// bits 3-4 a name or a handle, bits 5-6 a wait's timeout or a call's code;
// bit 5 passes a null recipient to linkToDeath and unlinkToDeath, makes
// the first request on a connectServiceManager handle a listing, and a
// find with its status a check.
void runSecondOperation(uint8_t op, Session& s, ClientRun* run) {
    const char* name = kNames[(op >> 3) & 3];
    const size_t pick = (op >> 3) & 3;
    const size_t at = s.handles.empty() ? 0 : pick % s.handles.size();
    switch (op & 7) {
        case 0:
            if (s.directory != nullptr) {
                const std::chrono::milliseconds timeout = kWaitTimeouts[(op >> 5) & 3];
                const Clock::time_point start = Clock::now();
                run->waitEnds = (start + timeout + kPromptly).time_since_epoch().count();
                status_t status = kUnset;
                sp<IKestle> found = s.directory->waitForService(String16(name), timeout, &status);
                const Clock::duration took = Clock::now() - start;
                run->waitEnds = 0;
                FUZZ_CHECK((status == OK) == (found != nullptr),
                           "a wait gave an object without OK, or OK without one");
                FUZZ_CHECK(took < timeout + kPromptly,
                           "a wait went on long past its timeout: the directory's answer or "
                           "going was not seen at once");
                run->statuses.push_back(status);
                run->waits.push_back({status, took, timeout});
                if (found != nullptr) {
                    keep(s, std::move(found), run);
                }
            }
            break;
        case 1:
            if (!s.handles.empty()) {
                if ((op & 0x20) != 0) {
                    FUZZ_CHECK(s.handles[at]->linkToDeath(nullptr) == BAD_ARGUMENT,
                               "linkToDeath took a null recipient");
                    break;
                }
                status_t status = s.handles[at]->linkToDeath(s.recipients[at]);
                FUZZ_CHECK(status == OK || status == DEAD_PEER,
                           "linkToDeath gave neither OK nor DEAD_PEER");
                s.recipients[at]->linked = s.recipients[at]->linked || status == OK;
            }
            break;
        case 2:
            if (!s.handles.empty()) {
                if ((op & 0x20) != 0) {
                    FUZZ_CHECK(s.handles[at]->unlinkToDeath(nullptr) == BAD_ARGUMENT,
                               "unlinkToDeath took a null recipient");
                    break;
                }
                status_t status = s.handles[at]->unlinkToDeath(s.recipients[at]);
                // OK for one not linked too, on an object of this process.
                FUZZ_CHECK(status == OK || (status == BAD_ARGUMENT && !s.recipients[at]->linked),
                           "unlinkToDeath refused a linked recipient, or gave another status");
                s.recipients[at]->linked = false;
            }
            break;
        case 3: {
            Parcel data;
            data.writeInterfaceToken(String16("fuzz.IRemote"));
            data.writeInt32(static_cast<int32_t>(op));
            Parcel reply;
            status_t status =
                    invokeByName(s.directory, String16(name), kCodes[(op >> 5) & 3], data, &reply);
            FUZZ_CHECK(s.directory != nullptr || status == BAD_ARGUMENT,
                       "invokeByName without a directory did not say BAD_ARGUMENT");
            run->statuses.push_back(status);
            break;
        }
        case 4:
            // The greeting and the first request go together; that request
            // fails with NO_DIRECTORY when the greeting's answer was wrong.
            s.directory = connectServiceManager();
            s.registered = false;
            if (s.directory != nullptr) {
                if ((op & 0x20) != 0) {
                    listWithStatus(s, run);
                } else {
                    findWithStatus(s, name, run);
                }
            }
            break;
        case 5:
            if (s.directory != nullptr) {
                if ((op & 0x20) != 0) {
                    checkWithStatus(s, name, run);
                } else {
                    findWithStatus(s, name, run);
                }
            }
            break;
        case 6:
            if (s.directory != nullptr) {
                listWithStatus(s, run);
            }
            break;
        case 7:
            // The handle goes, and its recipient may not be told from now on.
            if (!s.handles.empty()) {
                s.recipients[at]->handle = nullptr;
                s.dropped.push_back(std::move(s.recipients[at]));
                s.recipients.erase(s.recipients.begin() + static_cast<ptrdiff_t>(at));
                s.handles.erase(s.handles.begin() + static_cast<ptrdiff_t>(at));
            }
            break;
    }
}

// The operation's low 3 bits pick what the client does; bits 3-4 pick a
// name or a handle, bits 5-6 the code of a call; bit 7 picks the second
// table instead.
void runOperation(uint8_t op, Session& s, ClientRun* run) {
    if ((op & 0x80) != 0) {
        runSecondOperation(op, s, run);
        return;
    }
    const char* name = kNames[(op >> 3) & 3];
    const size_t pick = (op >> 3) & 3;
    const auto handle = [&]() -> sp<IKestle> {
        return s.handles.empty() ? nullptr : s.handles[pick % s.handles.size()];
    };
    if (s.directory == nullptr && (op & 7) != 5) {
        return;
    }
    switch (op & 7) {
        case 0:
            if (sp<IKestle> found = s.directory->findService(String16(name))) {
                keep(s, std::move(found), run);
            }
            break;
        case 1: {
            Vector<String16> names = s.directory->listServiceNames();
            checkListing(names);
            run->listings.push_back(names);  // without a status: empty when it failed
            break;
        }
        case 2:
            if (sp<IKestle> h = handle()) {
                Parcel data;
                data.writeInterfaceToken(String16("fuzz.IRemote"));
                data.writeInt32(static_cast<int32_t>(op));
                const uint32_t code = kCodes[(op >> 5) & 3];
                if (code != 0x7FFFFFFF) {
                    run->statuses.push_back(call(h, code, data, run));
                    break;
                }
                // Under a deadline: the call ends by it, whatever the peer does.
                const Clock::time_point start = Clock::now();
                status_t status;
                {
                    CallDeadline deadline(kCallDeadline);
                    status = call(h, code, data, run);
                }
                const Clock::duration took = Clock::now() - start;
                FUZZ_CHECK(took < kCallDeadline + kPromptly,
                           "a call went on long past its deadline");
                FUZZ_CHECK(status != TIMED_OUT || took >= kCallDeadline,
                           "a call timed out before its deadline");
                run->statuses.push_back(status);
            }
            break;
        case 3: {
            status_t status = s.directory->addService(String16(name), gWorld->local);
            run->statuses.push_back(status);
            s.registered = s.registered || status == OK;
            break;
        }
        case 4:
            // Without a registration serve() returns at once, saying so.
            // Bit 3: it registers again once when the directory goes.
            if (s.registered) {
                setState(run, kServing);
            }
            {
                StopWhenLost stop(run, (op & 0x08) != 0);
                run->statuses.push_back(s.directory->serve(kDefaultServeThreads, &stop));
            }
            run->againInFlight = false;
            setState(run, kBusy);
            break;
        case 5:
            s.directory = connectDirectory(gWorld->path.c_str());
            s.registered = false;
            break;
        case 6: {
            // What a listing tool does: every name, found and asked.
            Vector<String16> names = s.directory->listServiceNames();
            checkListing(names);
            for (size_t i = 0; i < names.size() && i < 8; ++i) {
                if (sp<IKestle> found = s.directory->findService(names[i])) {
                    run->statuses.push_back(call(found, INTERFACE_QUERY_CODE, Parcel(), run));
                }
            }
            break;
        }
        case 7:
            if (sp<IKestle> h = handle()) {
                if ((op & 0x20) == 0) {
                    run->statuses.push_back(call(h, 1, gWorld->big, run));
                    break;
                }
                // Two calls at once on the handle: a small one on another
                // thread while this one sends the big one.
                std::vector<std::string> replies;
                status_t other = kUnset;
                std::thread second([&] {
                    run->otherTid = static_cast<pid_t>(::syscall(SYS_gettid));
                    Parcel data;
                    data.writeInt32(static_cast<int32_t>(op));
                    other = call(h, 1, data, &replies);
                    run->otherTid = 0;
                });
                run->statuses.push_back(call(h, 1, gWorld->big, run));
                second.join();
                run->otherTid = 0;
                run->statuses.push_back(other);
                run->remoteReplies.insert(run->remoteReplies.end(), replies.begin(), replies.end());
            }
            break;
    }
}

void runClient(const std::vector<uint8_t>* operations, ClientRun* run) {
    run->tid = static_cast<pid_t>(::syscall(SYS_gettid));
    Session session;
    session.directory = connectDirectory(gWorld->path.c_str());
    for (uint8_t op : *operations) {
        runOperation(op, session, run);
    }
    session = Session();
    setState(run, kDone);
}

// The first line of a file of /proc/self/task/TID; empty when it cannot be read.
std::string taskFile(pid_t tid, const char* name) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/%s", static_cast<int>(tid), name);
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    char text[512];
    ssize_t n = fd.valid() ? ::read(fd.get(), text, sizeof text - 1) : -1;
    return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
}

// True when the client's thread sleeps in a call that waits for input.
// Called once everything sent to it is written: a send wakes a reader
// before it returns (its state is no longer 'S'), so a reader still asleep
// has taken all it was sent and wants more.
bool clientWaitsToRead(pid_t tid, bool orJoins = false) {
    const std::string stat = taskFile(tid, "stat");
    const size_t name = stat.rfind(')');
    if (name == std::string::npos || name + 2 >= stat.size() || stat[name + 2] != 'S') {
        return false;
    }
    const std::string call = taskFile(tid, "syscall");
    if (call.empty() || call[0] < '0' || call[0] > '9') {
        return false;  // "running"
    }
    long number = std::strtol(call.c_str(), nullptr, 10);
    // A wait with a timeout that a signal interrupted goes on in
    // restart_syscall: so do the client's under the corpus's signal storm.
    static const long kWaits[] = {
            SYS_read,       SYS_recvfrom,    SYS_recvmsg,
            SYS_ppoll,      SYS_epoll_pwait, SYS_restart_syscall,
#ifdef SYS_poll
            SYS_poll,
#endif
#ifdef SYS_epoll_wait
            SYS_epoll_wait,
#endif
    };
    return std::find(std::begin(kWaits), std::end(kWaits), number) != std::end(kWaits) ||
           (orJoins && number == SYS_futex);
}

// True when the client waits for an answer: its thread sleeps in a read,
// or, while it makes two calls at once, both threads sleep, one in a read
// and the other in a read or waiting for the first (a lock, or the join).
bool clientAsleep(const ClientRun& run) {
    const pid_t other = run.otherTid;
    if (other == 0) {
        return clientWaitsToRead(run.tid);
    }
    return (clientWaitsToRead(other) && clientWaitsToRead(run.tid, true)) ||
           (clientWaitsToRead(run.tid) && clientWaitsToRead(other, true));
}

// --- the peer's side --------------------------------------------------------

enum class Role {
    kDirectory,  // a connection to the peer as the directory
    kHost,       // a link to the peer as a host: the client calls on it
    kClient,     // a link into the library's host loop: the peer calls on it
    kTracer,     // a tracer's end of a pair: what the host loop writes is dropped
};

struct Piece {
    std::string bytes;
    size_t offset = 0;
    std::vector<UniqueFd> fds;  // go with its first byte
};

// What the first reply the peer sent on a directory connection makes of
// the client's greeting.
enum class Greeting { kNotYet, kGood, kBad };

struct PeerLink {
    PeerLink(UniqueFd f, Role r) : fd(std::move(f)), role(r) {}

    UniqueFd fd;
    Role role;
    std::string in;  // requests not yet taken, or (kClient) every reply
    std::deque<Piece> out;
    bool readable = true;  // no end of stream yet
    bool writable = true;
    bool shutWhenFlushed = false;
    bool askedOn = false;  // the client sent a request on it
    bool greeted = false;  // kDirectory: the hello came
    bool waited = false;   // kDirectory: a wait came
    bool watches = false;  // kDirectory: a watch came, so it is the notice thread's
    size_t requests = 0;   // kDirectory: requests taken, the hello among them
    Greeting greeting = Greeting::kNotYet;
    bool judging = false;  // the first reply's payload is being read
    status_t greetingStatus = OK;
    std::string greetingData;  // its first bytes, as many as the version takes
    size_t calls = 0;          // kClient: transactions sent on it
    std::string caller;        // kClient: the attach frame's payload
    // kClient: for each call, the status and data its reply must have
    // (no data to compare: nullopt).
    std::vector<std::pair<status_t, std::optional<std::string>>> expected;
    // kDirectory: a connection after the restarts the records answer,
    // answered by a directory that refuses the names.
    bool refuser = false;
    // The payload of an OK reply being sent.
    bool capturing = false;
    std::string captured;
    // The frames the peer sent, cut as the client cuts them.
    std::string sentHeader;
    size_t sentSkip = 0;
    bool sentBroken = false;
};

struct Peer {
    std::vector<std::unique_ptr<PeerLink>> links;
    PeerLink* pending = nullptr;  // where the last request came from
    std::set<status_t> statuses;  // those the peer's reply headers carried
    size_t sockets = 0;
    bool refusing = false;  // the records are done: new connections are closed
    size_t heapStart = 0;
    // What the client may get: data of OK replies sent on links to the
    // peer as a host, and names in OK replies of the directory.
    std::set<std::string> hostReplies;
    std::set<String16> pageNames;
    size_t restarts = 0;
    size_t acceptedSinceRestart = 0;
    bool refuseRegistration = false;  // the records are done; a serve registers again
    uint32_t lastCode = 0;            // of the request takeRequest took last
};

void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    FUZZ_CHECK(flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0, "fcntl");
}

PeerLink& addLink(Peer& peer, UniqueFd fd, Role role) {
    setNonBlocking(fd.get());
    peer.links.push_back(std::make_unique<PeerLink>(std::move(fd), role));
    return *peer.links.back();
}

// The newest link in `role` that the client has not closed yet: not one
// that a wait, say, has done with.
PeerLink* lastLink(Peer& peer, Role role) {
    for (auto it = peer.links.rbegin(); it != peer.links.rend(); ++it) {
        if ((*it)->role == role && (*it)->writable && (*it)->readable) {
            return it->get();
        }
    }
    return nullptr;
}

void flush(PeerLink& link) {
    while (!link.out.empty() && link.writable) {
        Piece& piece = link.out.front();
        static const std::vector<UniqueFd> kNone;
        ssize_t n = fuzz::sendWithDescriptors(
                link.fd.get(), piece.bytes.data() + piece.offset, piece.bytes.size() - piece.offset,
                piece.offset == 0 ? piece.fds : kNone, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return;
            }
            if (errno == ETOOMANYREFS && !piece.fds.empty()) {
                piece.fds.clear();  // too many in flight: the bytes go alone
                continue;
            }
            link.writable = false;  // the client closed it
            link.out.clear();
            return;
        }
        piece.fds.clear();  // sent: the kernel holds them now
        piece.offset += static_cast<size_t>(n);
        if (piece.offset == piece.bytes.size()) {
            link.out.pop_front();
        }
    }
    if (link.out.empty() && link.shutWhenFlushed && link.writable) {
        ::shutdown(link.fd.get(), SHUT_WR);
        link.shutWhenFlushed = false;
        link.writable = false;
    }
}

void readAll(PeerLink& link) {
    while (link.readable) {
        char buffer[65536];
        iovec iov{buffer, sizeof buffer};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(link.fd.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        FUZZ_CHECK(n < 0 || (CMSG_FIRSTHDR(&msg) == nullptr && (msg.msg_flags & MSG_CTRUNC) == 0),
                   "the client passed a descriptor");
        if (n <= 0) {
            link.readable = false;
            return;
        }
        link.in.append(buffer, static_cast<size_t>(n));
    }
}

void checkHeap(const Peer& peer) {
    size_t now = __sanitizer_get_current_allocated_bytes();
    FUZZ_CHECK(now <= peer.heapStart + kHeapBound, "the heap grew beyond its bound during a call");
}

// One wait of at most `timeout` for anything, then everything that can be
// written is, and everything there is read.
void pump(Peer& peer, std::chrono::microseconds timeout) {
    std::vector<pollfd> polled = {{gWorld->listen.get(), POLLIN, 0},
                                  {gWorld->wake.get(), POLLIN, 0}};
    for (const auto& link : peer.links) {
        short events = static_cast<short>((link->readable ? POLLIN : 0) |
                                          (link->writable && !link->out.empty() ? POLLOUT : 0));
        polled.push_back({events != 0 ? link->fd.get() : -1, events, 0});
    }
    const timespec wait{0, static_cast<long>(timeout.count()) * 1000};
    ::ppoll(polled.data(), polled.size(), &wait, nullptr);
    uint64_t ignored;
    while (::read(gWorld->wake.get(), &ignored, sizeof ignored) > 0) {
    }
    while (true) {
        UniqueFd fd(::accept4(gWorld->listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd.valid()) {
            break;
        }
        if (!peer.refusing || peer.refuseRegistration) {
            PeerLink& link = addLink(peer, std::move(fd), Role::kDirectory);
            if (peer.restarts > 0) {
                ++peer.acceptedSinceRestart;
            }
            link.refuser =
                    peer.refuseRegistration || peer.acceptedSinceRestart > kAnsweredAfterRestart;
        }
    }
    for (const auto& link : peer.links) {
        flush(*link);
        readAll(*link);
    }
    checkHeap(peer);
}

bool outputFlushed(const Peer& peer) {
    for (const auto& link : peer.links) {
        if (link->writable && !link->out.empty()) {
            return false;
        }
    }
    return true;
}

// The requests the library sends: to the directory, object 0, a known code
// with its exact data, the hello first and only once, a wait alone on its
// connection, nothing past the request sent ahead when the greeting was
// refused; on any other link, flags 0.
void checkRequest(PeerLink& link, const FrameHeader& h, const uint8_t* payload) {
    if (link.role != Role::kDirectory) {
        FUZZ_CHECK(h.flags() == 0, "a call with flags");
        if (h.kind == kChainCall) {
            // A call with a context: this process serves, or it has a
            // deadline. Its hop is the first; a deadline is a time to come.
            const ChainContext context = decodeContext(payload);
            FUZZ_CHECK(context.hops == 1, "a call of this process's own chain past its first hop");
            FUZZ_CHECK(context.deadlineNs >= 0, "a deadline before the clock's start");
        }
        return;
    }
    FUZZ_CHECK(h.kind == kTransaction, "a directory request with a call context");
    FUZZ_CHECK(h.object() == directory::kObject, "a directory request to another object");
    FUZZ_CHECK(link.greeted == (h.code() != directory::kHello),
               "the hello is not the first request, or not the only one");
    FUZZ_CHECK(!link.waited, "a request on a wait's connection after the wait");
    link.greeted = true;
    ++link.requests;
    FUZZ_CHECK(link.greeting != Greeting::kBad || link.requests <= 2,
               "the client asked on after its greeting was refused");
    Parcel data;
    data.setData(payload, h.size);
    String16 name;
    int32_t number = 0;
    bool isNull = false;
    bool good = false;
    switch (h.code()) {
        case directory::kHello:
            good = data.readInt32(&number) == OK && number == directory::kProtocolVersion;
            break;
        case directory::kRegister:
            good = data.readString16(&name) == OK && data.readInt32(&number) == OK && number >= 0;
            break;
        case directory::kFind:
            good = data.readString16(&name) == OK;
            break;
        case directory::kList:
            good = data.readString16(&name, &isNull) == OK;
            break;
        case directory::kWait:
            // A handle whose name the directory says is kept for its
            // process waits for it, for at most the reservation.
            good = data.readString16(&name) == OK && data.readInt32(&number) == OK && number >= 0 &&
                   number <= (h.flags() == directory::kWaitReserved
                                      ? kReservationMs + kHelloTimeoutMs
                                      : kLongestWait.count());
            FUZZ_CHECK(link.requests == 2, "a wait on a connection that carried other requests");
            link.waited = true;
            break;
        case directory::kWatch:
            // The notice thread's, for a death recipient.
            good = data.readString16(&name, &isNull) == OK;
            link.watches = true;
            break;
        default:
            FUZZ_CHECK(false, "a directory request with an unknown code");
    }
    FUZZ_CHECK(good && data.dataPosition() == data.dataSize(), "a malformed directory request");
    FUZZ_CHECK(h.flags() == 0 ||
                       (h.code() == directory::kFind && (h.flags() == directory::kFindNewLink ||
                                                         h.flags() == directory::kFindNoLink)) ||
                       (h.code() == directory::kWait && h.flags() == directory::kWaitReserved),
               "a directory request with stray flags");
}

// Takes a whole request the client sent, if one is there. A link into
// the host loop carries its replies; but a peer that passes descriptors
// out of turn may see the client call on it, as on a host.
PeerLink* takeRequest(Peer& peer) {
    for (const auto& link : peer.links) {
        if (link->in.size() < kFrameHeaderSize) {
            continue;
        }
        FrameHeader h = decodeHeader(reinterpret_cast<const uint8_t*>(link->in.data()));
        if (link->role == Role::kTracer || (link->role == Role::kClient && !h.isCall())) {
            continue;
        }
        // A call to a host may carry its chain's context ahead of the parcel.
        const bool chained = h.kind == kChainCall && link->role != Role::kDirectory;
        FUZZ_CHECK(h.isCall() && (chained ? h.size >= kCallContextSize &&
                                                    h.size - kCallContextSize <= kMaxFramePayload
                                          : h.size <= kMaxFramePayload),
                   "the client sent a frame that is no transaction within the limit");
        if (link->in.size() - kFrameHeaderSize < h.size) {
            continue;
        }
        checkRequest(*link, h,
                     reinterpret_cast<const uint8_t*>(link->in.data()) + kFrameHeaderSize);
        link->in.erase(0, kFrameHeaderSize + h.size);
        link->askedOn = true;
        peer.lastCode = h.code();
        return link.get();
    }
    return nullptr;
}

std::string frameBytes(const FrameHeader& h, const uint8_t* payload);
void queue(Peer& peer, PeerLink& link, std::string bytes, uint8_t mode, bool keep, Role role);

// A directory that greets and then refuses every registration for good,
// so that a serve that registers again ends.
void refuse(Peer& peer, PeerLink& link) {
    Parcel data;
    status_t status = PERMISSION_DENIED;
    if (peer.lastCode == directory::kHello) {
        data.writeInt32(directory::kProtocolVersion);
        status = OK;
    }
    FrameHeader h = FrameHeader::reply(status, 0, static_cast<uint32_t>(data.dataSize()));
    queue(peer, link, frameBytes(h, data.data()), fuzz::kNoDescriptor, false, Role::kHost);
}

// A link the client asked on whose last frame the peer sent only part of.
bool midFrame(const PeerLink& link) {
    return link.writable && link.askedOn && (!link.sentHeader.empty() || link.sentSkip > 0);
}

// Where the next answer goes: the link of a new request (*fresh set), or,
// when the client waits for the rest of its last answer, that request's
// link. Null when the client serves or is done, so that nothing will ask.
PeerLink* waitForAsking(Peer& peer, const ClientRun& run, bool* fresh) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    // A serve registering again asks on the keeper's thread, not the
    // client's: it gets a moment to ask.
    const auto keeperAsks = std::chrono::steady_clock::now() + kKeeperAsks;
    *fresh = true;
    for (;;) {
        pump(peer, kNoWait);
        if (PeerLink* link = takeRequest(peer)) {
            if (link->refuser) {
                refuse(peer, *link);
                continue;
            }
            return peer.pending = link;
        }
        if (run.state == kServing && run.againInFlight &&
            std::chrono::steady_clock::now() < keeperAsks) {
            pump(peer, kStep);
            continue;
        }
        if (run.state != kBusy) {
            return nullptr;
        }
        if (outputFlushed(peer) && clientAsleep(run)) {
            // Whatever it sent before it slept is here by now.
            pump(peer, kNoWait);
            if (PeerLink* link = takeRequest(peer)) {
                return peer.pending = link;
            }
            // The rest goes where the last request came from. But the
            // notice thread asks on connections of its own, and the client
            // may have given up on a link since: then it waits where a
            // frame was left cut.
            PeerLink* rest = peer.pending;
            if (rest == nullptr || rest->watches || !rest->writable) {
                for (const auto& link : peer.links) {
                    if (!link->watches && midFrame(*link)) {
                        rest = link.get();
                    }
                }
            }
            if ((rest == nullptr || !rest->writable) && run.otherTid != 0) {
                // Two calls at once: the other one's link, whose request
                // was taken before the last.
                for (const auto& link : peer.links) {
                    if (link->role == Role::kHost && link->askedOn && link->writable) {
                        rest = link.get();
                    }
                }
            }
            if (rest != nullptr && rest->writable) {
                *fresh = false;
                return peer.pending = rest;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // Where every thread of the process is, to tell a stall from a
            // slow machine.
            std::string threads;
            for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
                const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename()));
                threads += std::to_string(tid) + (tid == run.tid ? " (client): " : ": ") +
                           taskFile(tid, "wchan") + " " + taskFile(tid, "syscall");
            }
            fuzz::report("== the process's threads:\n" + threads);
            std::string links = "== the peer's links (the last request came on *):\n";
            for (const auto& link : peer.links) {
                links += std::string(link.get() == peer.pending ? "* " : "  ") + "fd " +
                         std::to_string(link->fd.get()) + ", role " +
                         std::to_string(static_cast<int>(link->role)) +
                         (link->readable ? ", readable" : "") +
                         (link->writable ? ", writable" : "") + (link->askedOn ? ", asked" : "") +
                         (link->watches ? ", watches" : "") + ", " +
                         std::to_string(link->in.size()) + " bytes in, " +
                         std::to_string(link->out.size()) + " pieces out, " +
                         (midFrame(*link) ? "mid-frame" : "between frames") + "\n";
            }
            fuzz::report(links);
            fuzz::checkFailed(__FILE__, __LINE__,
                              "the client neither asked, nor waited for an answer, nor returned");
        }
        pump(peer, kStep);
    }
}

// The descriptors of a plan's half, within the input's budget. The other
// end of the first socket becomes a link in `role` when `keep`.
std::vector<UniqueFd> descriptors(Peer& peer, size_t count, bool sockets, bool keep, Role role) {
    if (sockets) {
        count = std::min(count, (kSocketsPerInput - peer.sockets) / 2);
        peer.sockets += 2 * count;
    }
    std::vector<UniqueFd> others;
    std::vector<UniqueFd> fds = fuzz::makeDescriptors(count, sockets, &others);
    if (keep && !others.empty()) {
        addLink(peer, std::move(others.front()), role);
    }
    return fds;
}

// What the first reply on a directory connection says, read as the
// client reads a greeting's answer.
void judgeGreeting(PeerLink& link) {
    Parcel reply;
    reply.setData(reinterpret_cast<const uint8_t*>(link.greetingData.data()),
                  link.greetingData.size());
    int32_t version = 0;
    const bool good = link.greetingStatus == OK && reply.readInt32(&version) == OK &&
                      version == directory::kProtocolVersion;
    link.greeting = good ? Greeting::kGood : Greeting::kBad;
    link.judging = false;
}

// An OK reply is sent whole: what a call may give, or a listing hold.
void noteReply(Peer& peer, PeerLink& link) {
    link.capturing = false;
    if (link.role == Role::kHost) {
        peer.hostReplies.insert(link.captured);
    } else if (link.role == Role::kDirectory) {
        Parcel page;
        page.setData(reinterpret_cast<const uint8_t*>(link.captured.data()), link.captured.size());
        int32_t count = 0;
        if (page.readInt32(&count) == OK) {
            String16 name;
            for (int32_t i = 0; i < count && page.readString16(&name) == OK; ++i) {
                peer.pageNames.insert(name);
            }
        }
    }
    link.captured.clear();
}

// Notes the status of every reply header among the bytes sent on the
// link, framed as the client frames them: those are the peer's own. On a
// directory connection, the first reply answers the greeting.
void noteSent(Peer& peer, PeerLink& link, const std::string& bytes) {
    constexpr size_t kVersionSize = sizeof(int32_t);
    size_t i = 0;
    while (i < bytes.size() && !link.sentBroken) {
        if (link.sentSkip > 0) {
            size_t n = std::min(link.sentSkip, bytes.size() - i);
            if (link.capturing) {
                link.captured.append(bytes, i, n);
                if (link.sentSkip == n) {
                    noteReply(peer, link);
                }
            }
            if (link.judging) {
                link.greetingData.append(bytes, i,
                                         std::min(n, kVersionSize - link.greetingData.size()));
            }
            link.sentSkip -= n;
            i += n;
            if (link.judging && (link.sentSkip == 0 || link.greetingData.size() == kVersionSize)) {
                judgeGreeting(link);
            }
            continue;
        }
        size_t n = std::min(kFrameHeaderSize - link.sentHeader.size(), bytes.size() - i);
        link.sentHeader.append(bytes, i, n);
        i += n;
        if (link.sentHeader.size() == kFrameHeaderSize) {
            FrameHeader h = decodeHeader(reinterpret_cast<const uint8_t*>(link.sentHeader.data()));
            link.sentBroken = h.size > kMaxFramePayload;
            if (h.kind == kReply) {
                peer.statuses.insert(h.status());
                link.capturing = h.status() == OK && !link.sentBroken;
                link.captured.clear();
                if (link.capturing && h.size == 0) {
                    noteReply(peer, link);
                }
                if (link.role == Role::kDirectory && link.greeting == Greeting::kNotYet &&
                    !link.sentBroken) {
                    link.judging = true;
                    link.greetingStatus = h.status();
                    if (h.size == 0) {
                        judgeGreeting(link);
                    }
                }
            }
            link.sentSkip = h.size;
            link.sentHeader.clear();
        }
    }
}

// Queues the bytes on the link with the descriptors of `mode`.
void queue(Peer& peer, PeerLink& link, std::string bytes, uint8_t mode, bool keep, Role role) {
    if (bytes.empty()) {
        return;  // nothing to carry a descriptor
    }
    noteSent(peer, link, bytes);
    const fuzz::DescriptorPlan plan = fuzz::planDescriptors(mode);
    const bool split = plan.second > 0 && bytes.size() > 1;
    Piece first, second;
    first.bytes = split ? bytes.substr(0, bytes.size() / 2) : std::move(bytes);
    first.fds = descriptors(peer, plan.first, plan.sockets, keep, role);
    std::vector<UniqueFd> more = descriptors(peer, plan.second, plan.sockets, false, role);
    if (split) {
        second.bytes = bytes.substr(first.bytes.size());
        second.fds = std::move(more);
    } else {
        std::move(more.begin(), more.end(), std::back_inserter(first.fds));
    }
    link.out.push_back(std::move(first));
    if (split) {
        link.out.push_back(std::move(second));
    }
    flush(link);
}

std::string frameBytes(const FrameHeader& h, const uint8_t* payload) {
    uint8_t head[kFrameHeaderSize];
    encodeHeader(h, head);
    std::string bytes(reinterpret_cast<const char*>(head), sizeof head);
    bytes.append(reinterpret_cast<const char*>(payload), h.size);
    return bytes;
}

// The descriptor count a header gives for what goes with it.
uint32_t claimedFds(const Record& r) {
    return ((r.descriptors() != fuzz::kNoDescriptor) != r.flipped()) ? 1 : 0;
}

// An answer record (reply or raw) on the link. Sockets passed with it are
// links to the peer as a host.
void answer(Peer& peer, const Record& r, PeerLink& link) {
    if (r.kind() == kRawRecord) {
        queue(peer, link, std::string(reinterpret_cast<const char*>(r.bytes), r.size),
              r.descriptors(), true, Role::kHost);
        return;
    }
    const uint8_t* payload = r.bytes;
    size_t size = r.size;
    status_t status = OK;
    if ((r.selector & 0x80) != 0 && size > 0) {
        status = kPeerStatuses[payload[0] % std::size(kPeerStatuses)];
        ++payload;
        --size;
    }
    FrameHeader h = FrameHeader::reply(status, claimedFds(r), static_cast<uint32_t>(size));
    queue(peer, link, frameBytes(h, payload), r.descriptors(), true, Role::kHost);
}

// An attach frame on the last directory connection. The socket it passes
// is a link into the library's host loop, on which the peer then calls.
void attach(Peer& peer, const Record& r) {
    PeerLink* directory = lastLink(peer, Role::kDirectory);
    if (directory == nullptr) {
        return;
    }
    // Raw words: any size, so that a wrong one is tried too.
    FrameHeader h{r.trace() ? kTraceAttach : kAttach,
                  {0, claimedFds(r), 0},
                  static_cast<uint32_t>(r.size)};
    const size_t before = peer.links.size();
    queue(peer, *directory, frameBytes(h, r.bytes), r.descriptors(), true,
          r.trace() ? Role::kTracer : Role::kClient);
    if (peer.links.size() > before && !r.trace()) {
        // Whom the calls on it come from, as the host loop is told.
        peer.links[before]->caller.assign(reinterpret_cast<const char*>(r.bytes), r.size);
    }
}

// Whether a whole request waits in a link's input.
bool requestWaits(const Peer& peer) {
    for (const auto& link : peer.links) {
        if (link->role != Role::kClient && link->role != Role::kTracer &&
            link->in.size() >= kFrameHeaderSize &&
            link->in.size() - kFrameHeaderSize >=
                    decodeHeader(reinterpret_cast<const uint8_t*>(link->in.data())).size) {
            return true;
        }
    }
    return false;
}

// The directory restarts: every connection to it ends (but the notice
// thread's watches, which come back on their own). A serve that registers
// again connects anew; the peer waits for its first request.
void restart(Peer& peer, const ClientRun& run) {
    ++peer.restarts;
    peer.acceptedSinceRestart = 0;
    peer.pending = nullptr;
    std::erase_if(peer.links, [](const auto& link) {
        return link->role == Role::kDirectory && !link->watches;
    });
    const auto until = std::chrono::steady_clock::now() + kComeBack;
    while (run.state == kServing && !requestWaits(peer) &&
           std::chrono::steady_clock::now() < until) {
        pump(peer, kStep);
    }
}

// The peer answers nothing for a while.
void hold(Peer& peer) {
    const auto until = std::chrono::steady_clock::now() + kHold;
    while (std::chrono::steady_clock::now() < until) {
        pump(peer, kStep);
    }
}

// While the client serves, waits until what the peer sent has been taken:
// the client sleeps in its host loop again, or the loop has ended.
void settle(Peer& peer, const ClientRun& run) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (run.state == kServing && !(outputFlushed(peer) && clientWaitsToRead(run.tid))) {
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline,
                   "the host loop neither took what it was sent nor ended");
        pump(peer, kStep);
    }
}

// Whole frames among the bytes.
size_t wholeFrames(const std::string& bytes) {
    size_t at = 0, frames = 0;
    while (bytes.size() - at >= kFrameHeaderSize) {
        FrameHeader h = decodeHeader(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
        if (bytes.size() - at - kFrameHeaderSize < h.size) {
            break;
        }
        at += kFrameHeaderSize + h.size;
        ++frames;
    }
    return frames;
}

// While the client serves, waits for the answer to a call on the link, so
// that the records after it come in the order the input gives; ends when
// the host loop sleeps with nothing more to say.
void waitForHost(Peer& peer, const ClientRun& run, PeerLink& link) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (run.state == kServing && link.readable && wholeFrames(link.in) < link.calls) {
        if (outputFlushed(peer) && clientWaitsToRead(run.tid)) {
            pump(peer, kNoWait);
            return;
        }
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline,
                   "the host loop neither answered a call nor slept");
        pump(peer, kStep);
    }
}

// A transaction on the last link into the library's host loop.
void callHost(Peer& peer, const ClientRun& run, const Record& r) {
    PeerLink* link = lastLink(peer, Role::kClient);
    if (link == nullptr) {
        return;
    }
    const bool both = (r.selector & 0x60) == 0x60;
    const uint32_t object = both ? 0 : (r.selector & 0x20) != 0 ? 1 : 0;
    const uint32_t code = both ? 2 : (r.selector & 0x40) != 0 ? INTERFACE_QUERY_CODE : 1;
    FrameHeader h = FrameHeader::transaction(object, code, 0, static_cast<uint32_t>(r.size));
    // What the reply must be: object 1 is there only when a second object
    // was registered, as an echo too.
    if (object != 0) {
        link->expected.emplace_back(BAD_ARGUMENT, std::nullopt);
    } else if (code == INTERFACE_QUERY_CODE) {
        Parcel name;
        name.writeString16(String16("fuzz.ILocal"));
        link->expected.emplace_back(
                OK, std::string(reinterpret_cast<const char*>(name.data()), name.dataSize()));
    } else if (code == 2) {
        link->expected.emplace_back(OK, link->caller);
    } else {
        link->expected.emplace_back(OK,
                                    std::string(reinterpret_cast<const char*>(r.bytes), r.size));
    }
    ++link->calls;
    link->shutWhenFlushed = (r.selector & 0x80) != 0;
    queue(peer, *link, frameBytes(h, r.bytes), r.descriptors(), false, Role::kHost);
    waitForHost(peer, run, *link);
}

// What the library's host loop sent a peer client: whole replies, no more
// than it was asked for, no descriptors.
void checkHostReplies(const PeerLink& link) {
    size_t at = 0, replies = 0;
    while (at < link.in.size()) {
        FUZZ_CHECK(link.in.size() - at >= kFrameHeaderSize, "the host sent part of a header");
        FrameHeader h = decodeHeader(reinterpret_cast<const uint8_t*>(link.in.data()) + at);
        FUZZ_CHECK(h.kind == kReply && h.words[1] == 0 && h.words[2] == 0,
                   "the host sent a frame that is no plain reply");
        FUZZ_CHECK(h.size <= kMaxFramePayload, "the host sent a reply over the limit");
        FUZZ_CHECK(link.in.size() - at - kFrameHeaderSize >= h.size, "the host cut a reply short");
        if (replies < link.expected.size()) {
            const auto& [status, data] = link.expected[replies];
            FUZZ_CHECK(h.status() == status || (status == BAD_ARGUMENT && h.status() == OK),
                       "the host loop answered a call with another status than it calls for");
            FUZZ_CHECK(!data || h.status() != OK ||
                               link.in.compare(at + kFrameHeaderSize, h.size, *data) == 0,
                       "the host loop answered a call with other data than it calls for");
        }
        at += kFrameHeaderSize + h.size;
        ++replies;
    }
    FUZZ_CHECK(replies <= link.calls, "the host sent more replies than it was asked for");
}

bool inStatusTable(status_t status) {
    return std::strncmp(statusText(status), "status ", 7) != 0;
}

void setUp() {
    ::signal(SIGPIPE, SIG_IGN);
    gWorld = new World;
    gWorld->path = fuzz::makeTempDir("kestle-client-fuzz") + "/directory";
    // Where connectServiceManager() looks.
    FUZZ_CHECK(::setenv("KESTLE_DIRECTORY", gWorld->path.c_str(), 1) == 0, "setenv");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    FUZZ_CHECK(gWorld->path.size() < sizeof addr.sun_path, "the socket path is too long");
    std::memcpy(addr.sun_path, gWorld->path.c_str(), gWorld->path.size() + 1);
    gWorld->listen.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    FUZZ_CHECK(gWorld->listen.valid() &&
                       ::bind(gWorld->listen.get(), reinterpret_cast<sockaddr*>(&addr),
                              sizeof addr) == 0 &&
                       ::listen(gWorld->listen.get(), 64) == 0,
               "cannot listen as the directory");
    gWorld->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    FUZZ_CHECK(gWorld->wake.valid(), "eventfd");
    while (gWorld->big.dataSize() < 512 * 1024) {
        gWorld->big.writeInt32(0x5a5a5a5a);
    }
    // The notice thread, which a death recipient may start, lives as long
    // as the process, with its one descriptor: started here, before the
    // descriptors of the first input are counted.
    class Nobody final : public ServiceWatcher {
        void onServiceEvent(const ServiceEvent&) override {}
    };
    sp<ServiceWatcher> nobody = makeStrong<Nobody>();
    const std::string nowhere = gWorld->path + ".nowhere";
    FUZZ_CHECK(notices::watch(nowhere, String16(), nobody) == OK &&
                       notices::unwatch(nowhere, nobody) == OK,
               "no notice thread");
}

}  // namespace
}  // namespace kestle

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kestle::setUp();
    // Made by the first serve() and kept for the process: made here, it is
    // among the descriptors every input starts with.
    FUZZ_CHECK(kestle::serveStopDescriptor() >= 0, "no descriptor for stopServing()");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestle;
    const Input input = parse(data, size);
    const std::vector<int> fdsBefore = fuzz::openDescriptorList();

    Peer peer;
    peer.heapStart = __sanitizer_get_current_allocated_bytes();
    ClientRun run;
    std::thread client(runClient, &input.operations, &run);
    auto inTime = [](std::chrono::steady_clock::time_point deadline, const char* what) {
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline, what);
    };
    auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (run.tid == 0 || (peer.links.empty() && run.state != kDone)) {
        inTime(deadline, "the client did not connect");
        pump(peer, kStep);
    }

    const Record* sticky = nullptr;
    for (const Record& r : input.records) {
        if (run.state == kDone) {
            break;
        }
        if (r.kind() == kAttachRecord) {
            attach(peer, r);
            settle(peer, run);
        } else if (r.restart()) {
            restart(peer, run);
        } else if (r.hold()) {
            hold(peer);
        } else if (r.kind() == kCallRecord) {
            callHost(peer, run, r);
        } else {
            bool fresh;
            PeerLink* link = waitForAsking(peer, run, &fresh);
            if (link == nullptr) {
                if (run.state == kDone) {
                    break;
                }
                // It serves: nothing asks, so the answer goes out unasked.
                if (PeerLink* directory = lastLink(peer, Role::kDirectory)) {
                    answer(peer, r, *directory);
                    settle(peer, run);
                }
                if (r.sticky()) {
                    break;
                }
                continue;
            }
            answer(peer, r, *link);
            if (r.sticky()) {
                sticky = &r;
                break;
            }
        }
        pump(peer, kNoWait);
    }
    if (sticky != nullptr) {
        // The same answer to every new request, within the bound; a client
        // that waits for more than it gives ends the input.
        const size_t allowed = kRequestsPerOperation * (input.operations.size() + 1);
        size_t asked = 0;
        bool fresh = true;
        while (PeerLink* link = waitForAsking(peer, run, &fresh)) {
            if (!fresh) {
                break;
            }
            // A wait may ask again and again until its deadline: bounded by
            // time, not by count.
            const Clock::rep waitEnds = run.waitEnds;
            if (waitEnds != 0) {
                FUZZ_CHECK(Clock::now().time_since_epoch().count() < waitEnds,
                           "a wait kept asking long past its timeout");
            } else {
                FUZZ_CHECK(++asked <= allowed,
                           "the client keeps asking the same thing: a call that never ends "
                           "(a listing that never advances?)");
            }
            answer(peer, *sticky, *link);
        }
    }

    // The peer's records are done: its directory and hosts go away, and so
    // does any link the client calls on from now on.
    peer.refusing = true;
    peer.pending = nullptr;
    // A serve registering again meets a directory that refuses its names.
    const auto hosting = [](const auto& link) {
        return (link->role == Role::kClient && !link->askedOn) || (link->refuser && link->readable);
    };
    std::erase_if(peer.links, std::not_fn(hosting));
    deadline = std::chrono::steady_clock::now() + kWaitBound;
    for (bool done = false; !done;) {
        inTime(deadline, "a call did not return after its peers went away");
        done = run.state == kDone;  // then all it sent is here
        peer.refuseRegistration = run.againInFlight;
        pump(peer, done ? kNoWait : kLongStep);
        while (PeerLink* link = takeRequest(peer)) {
            if (link->refuser) {
                refuse(peer, *link);
            }
        }
        std::erase_if(peer.links, std::not_fn(hosting));
    }
    peer.refuseRegistration = false;
    std::erase_if(peer.links, [](const auto& link) { return link->role != Role::kClient; });
    client.join();
    auto open = [&] {
        for (const auto& link : peer.links) {
            if (link->readable) {
                return true;
            }
        }
        return false;
    };
    deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (open()) {
        inTime(deadline, "the library kept a link of its host loop open after its handle went");
        pump(peer, kLongStep);
    }
    for (const auto& link : peer.links) {
        checkHostReplies(*link);
    }
    for (const std::string& got : run.remoteReplies) {
        FUZZ_CHECK(peer.hostReplies.count(got) != 0,
                   "a call gave data that no reply of the peer held");
    }
    for (const Vector<String16>& names : run.listings) {
        for (const String16& name : names) {
            FUZZ_CHECK(peer.pageNames.count(name) != 0,
                       "a listing gave a name that no page of the directory held");
        }
    }
    for (status_t status : run.statuses) {
        FUZZ_CHECK(inStatusTable(status) || peer.statuses.count(status) != 0,
                   "a call returned a status that is neither the table's nor the peer's");
    }
    for (const WaitResult& wait : run.waits) {
        FUZZ_CHECK(wait.status != TIMED_OUT || wait.took >= wait.timeout ||
                           peer.statuses.count(TIMED_OUT) != 0,
                   "a wait timed out before its timeout, and not as the peer said");
    }
    FUZZ_CHECK(run.emptyFinds == 0 || peer.statuses.count(NO_SUCH_NAME) != 0 ||
                       peer.statuses.count(DEAD_PEER) != 0,
               "a find said OK and found nothing, though no answer said the name was not there");
    peer.links.clear();

    // The notice thread may be opening a connection for a watch that has
    // just gone; it closes it once it sees that. Connections made meanwhile
    // are closed at once.
    deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (fuzz::openDescriptorList() != fdsBefore && std::chrono::steady_clock::now() < deadline) {
        pump(peer, kLongStep);
    }
    if (fuzz::openDescriptorList() != fdsBefore) {
        std::string before;
        for (int fd : fdsBefore) {
            before += std::to_string(fd) + " ";
        }
        fuzz::report("== descriptors before the input: " + before + "\n== and after:\n" +
                     fuzz::describeDescriptors());
        fuzz::checkFailed(__FILE__, __LINE__, "the descriptors changed");
    }
    checkHeap(peer);
    FUZZ_CHECK(__sanitizer_get_current_allocated_bytes() <= peer.heapStart + kHeapSlack,
               "the heap did not come back after the input");
    return 0;
}
