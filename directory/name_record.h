// The record of the names a directory holds, kept beside its socket
// (PATH.names) so that a restarted directory keeps each name for the
// process that held it. Plain text, one name a line, so that it is read
// back with no trust in its size or shape:
//
//   kestle-directory names 1
//   UID PID START NAME-AS-HEX-UTF16-UNITS
//   ...
//   end COUNT
//
// The closing line tells a whole record from a truncated one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestle/String16.h"

namespace kestle {

namespace NameRecord {

// Who held a name: the owner's uid and the hosting process, told apart from
// a later process with the same pid by its start time (clock ticks after
// boot, /proc/PID/stat).
struct Holder {
    uid_t uid = 0;
    pid_t pid = 0;
    uint64_t start = 0;
    bool operator==(const Holder& other) const {
        return uid == other.uid && pid == other.pid && start == other.start;
    }
};

struct Entry {
    String16 name;
    Holder holder;
};

// Makes the text of a record, at most maxBytes long: entries past that
// are left out.
class Writer {
  public:
    explicit Writer(size_t maxBytes);
    void add(const String16& name, const Holder& holder);
    // The text; *leftOut counts the entries left out.
    std::string finish(size_t* leftOut);

  private:
    size_t mMax;
    std::string mText;
    std::string mHead;
    size_t mCount = 0;
    size_t mLeftOut = 0;
};

// The text of a record of `entries` (Writer).
std::string format(const std::vector<Entry>& entries, size_t maxBytes, size_t* leftOut);

// Reads a record. False, with *why, for anything but a whole record of
// valid names: a wrong first line, a damaged or truncated one, a name that
// breaks the rules or comes twice.
bool parse(std::string_view text, std::vector<Entry>* entries, const char** why);

}  // namespace NameRecord

// The start time and effective uid of a live process, from /proc; false
// when it is gone or cannot be read.
bool processHolder(pid_t pid, NameRecord::Holder* holder);

}  // namespace kestle
