/*
 * Writes and reads a text record of which process holds which service name, and looks up a
 * process's identity in /proc. The text is a fixed first line, one line per name with user id,
 * pid, start time and the name in hex, then a closing line with the number of names. Writer builds
 * it within a byte limit; parse takes the whole text or nothing, using the closing count to notice
 * missing lines. A holder carries the start time because a pid alone can be reused by a later
 * process.
 */
#include "directory/name_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <set>

#include "directory/registry.h"
#include "kestle/base/unique_fd.h"
#include "kestle/wire/limits.h"

namespace kestle::NameRecord {

namespace {

constexpr std::string_view kFirstLine = "kestle-directory names 1";

// Takes a decimal number off the front of `text`, which moves on only on success. Signs, leading
// spaces, overflow and values above `max` are refused, and so are extra zeros: "0" passes, "07"
// does not.
bool number(std::string_view* text, uint64_t max, uint64_t* value) {
    const char* first = text->data();
    const char* last = first + text->size();
    auto [end, error] = std::from_chars(first, last, *value);
    if (error != std::errc() || end == first || *value > max ||
        (*first == '0' && end - first > 1)) {
        return false;
    }
    text->remove_prefix(static_cast<size_t>(end - first));
    return true;
}

bool space(std::string_view* text) {
    if (text->empty() || text->front() != ' ') {
        return false;
    }
    text->remove_prefix(1);
    return true;
}

// Only lower-case digits count, the same ones Writer::add puts out.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

Writer::Writer(size_t maxBytes) : mMax(maxBytes), mText(kFirstLine) {
    mText += '\n';
}

// Adds the entry whole or not at all; after one that was too long, a shorter one may still fit.
// The 32 bytes kept free cover the closing line, which needs at most 25: "end ", up to 20 digits
// and the newline.
void Writer::add(const String16& name, const Holder& holder) {
    static constexpr char kHex[] = "0123456789abcdef";
    mHead = std::to_string(holder.uid);
    mHead += ' ';
    mHead += std::to_string(holder.pid);
    mHead += ' ';
    mHead += std::to_string(holder.start);
    mHead += ' ';
    // The line, and room for the closing line and its count.
    if (mText.size() + mHead.size() + name.size() * 4 + 1 + 32 > mMax) {
        ++mLeftOut;
        return;
    }
    mText += mHead;
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned unit = name[i];
        // Four digits per UTF-16 unit, highest first: 'a' (0x61) becomes "0061". The fixed width
        // lets parse cut the name up without separators, and no character of a name can be
        // mistaken for a space or newline.
        const char hex[4] = {kHex[unit >> 12], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15],
                             kHex[unit & 15]};
        mText.append(hex, 4);
    }
    mText += '\n';
    ++mCount;
}

std::string Writer::finish(size_t* leftOut) {
    *leftOut = mLeftOut;
    // The count covers the lines written, not those left out, because parse compares it with the
    // lines it finds.
    mText += "end " + std::to_string(mCount) + "\n";
    // The text is moved out, so the Writer is spent after this call.
    return std::move(mText);
}

std::string format(const std::vector<Entry>& entries, size_t maxBytes, size_t* leftOut) {
    Writer writer(maxBytes);
    for (const Entry& entry : entries) {
        writer.add(entry.name, entry.holder);
    }
    return writer.finish(leftOut);
}

// On failure `entries` is left empty and `why` points to a fixed phrase; on success `why` is not
// touched.
bool parse(std::string_view text, std::vector<Entry>* entries, const char** why) {
    entries->clear();
    std::set<std::u16string> seen;
    auto fail = [&](const char* reason) {
        entries->clear();
        *why = reason;
        return false;
    };
    size_t newline = text.find('\n');
    if (newline == std::string_view::npos || text.substr(0, newline) != kFirstLine) {
        return fail("not a name record");
    }
    text.remove_prefix(newline + 1);
    for (;;) {
        newline = text.find('\n');
        if (newline == std::string_view::npos) {
            return fail("truncated");
        }
        std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline + 1);
        // An entry starts with a digit, so this cannot be one. The closing line must also be the
        // last: any text after it makes the record damaged.
        if (line.substr(0, 4) == "end ") {
            line.remove_prefix(4);
            uint64_t count;
            if (!number(&line, SIZE_MAX, &count) || !line.empty() || !text.empty()) {
                return fail("damaged");
            }
            // Whole lines lost from the middle show up here: "end 3" after two entries is refused.
            if (count != entries->size()) {
                return fail("truncated");
            }
            return true;
        }
        uint64_t uid, pid, start;
        // Each step takes its part off the front, so "1000 42 777 0061" leaves "0061" for the
        // name. The limits make the later casts to uid_t and pid_t lossless.
        if (!number(&line, static_cast<uid_t>(-1) - 1, &uid) || !space(&line) ||
            !number(&line, INT32_MAX, &pid) || pid == 0 || !space(&line) ||
            !number(&line, UINT64_MAX, &start) || !space(&line) || line.size() % 4 != 0 ||
            line.size() / 4 > kMaxNameUnits) {
            return fail("damaged");
        }
        std::u16string units;
        for (size_t i = 0; i < line.size(); i += 4) {
            int value = 0;
            for (size_t j = 0; j < 4; ++j) {
                int digit = hexDigit(line[i + j]);
                if (digit < 0) {
                    return fail("damaged");
                }
                // For "0061" the value goes 0, 0, 6, 97.
                value = value * 16 + digit;
            }
            units.push_back(static_cast<char16_t>(value));
        }
        String16 name(units);
        if (!isValidServiceName(name)) {
            return fail("holds an invalid name");
        }
        if (!seen.insert(units).second) {
            return fail("holds a name twice");
        }
        entries->push_back(Entry{std::move(name),
                                 Holder{static_cast<uid_t>(uid), static_cast<pid_t>(pid), start}});
    }
}

}  // namespace kestle::NameRecord

namespace kestle {

namespace {

// A small file of /proc, whole; empty when it cannot be read.
std::string readProc(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    std::string text;
    if (!fd.valid()) {
        return text;
    }
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // A read error gives an empty string rather than the part read so far.
        if (n <= 0 || text.size() > 65536) {
            return n < 0 ? std::string() : text;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

// Fills `holder` only after both files have been read and understood, so a failure leaves it as it
// was. A process that ends in between makes the second read come back empty, which also gives
// false.
bool processHolder(pid_t pid, NameRecord::Holder* holder) {
    if (pid <= 0) {
        return false;
    }
    const std::string base = "/proc/" + std::to_string(pid);
    // The command's name, between the first '(' and the last ')', may hold
    // spaces and parentheses; the start time is the 20th field after it.
    std::string stat = readProc(base + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::string_view rest = std::string_view(stat).substr(close + 1);
    // `rest` begins with the space before the first field, so each search starts at index 1 to get
    // past it. After 19 hops it begins with the space before the 20th field, which is dropped
    // below.
    for (int field = 0; field < 19; ++field) {
        size_t next = rest.find(' ', 1);
        if (next == std::string_view::npos) {
            return false;
        }
        rest.remove_prefix(next);
    }
    rest.remove_prefix(1);
    uint64_t start;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), start);
    if (error != std::errc() || end == rest.data()) {
        return false;
    }
    // "Uid:" real, effective, saved, filesystem: the effective one is what
    // SO_PEERCRED reports.
    std::string status = readProc(base + "/status");
    // The newline ties the match to the start of a line. The pattern is 5 characters long, so the
    // scan begins right after the colon, and %u skips the blanks.
    size_t at = status.find("\nUid:");
    unsigned real, effective;
    if (at == std::string::npos ||
        std::sscanf(status.c_str() + at + 5, "%u %u", &real, &effective) != 2) {
        return false;
    }
    holder->uid = static_cast<uid_t>(effective);
    holder->pid = pid;
    holder->start = start;
    return true;
}

}  // namespace kestle
