/*
 * Turns one trace record into either a line of text or a one-line JSON object, each ending in a
 * newline. Both forms are built by appending pieces to a string: numbers go through a bounded
 * printf helper, while text of unknown length is concatenated directly so that the helper's limit
 * can't cut it. The time of day is cached per thread, so rendering needs no lock for it. Payload
 * bytes appear only when the caller asks for them, as hex in JSON and as a parcel's printout in
 * text.
 */
#include "trace/render.h"

#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "frontend/plain_text.h"
#include "kestle/IKestle.h"
#include "kestle/Parcel.h"
#include "kestle/Status.h"
#include "kestle/TextOutput.h"

namespace kestle::trace {

namespace {

// The attribute lets the compiler check the arguments against the format string, so a wrong PRI
// macro shows up at build time.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Holds at most 255 characters; anything longer is cut without notice. Use it for numbers and
// fixed words, and append names or payloads outside it.
std::string format(const char* fmt, ...) {
    char text[256];
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    // vsnprintf returns the length it wanted, not what it wrote, so the count is capped to what
    // the buffer holds; a negative result means an encoding error and gives an empty string.
    return n < 0 ? std::string() : std::string(text, std::min<size_t>(n, sizeof text - 1));
}

// HH:MM:SS.uuuuuu of a wall-clock time, local.
std::string clock(int64_t ns) {
    // For example, 1000042999 ns gives second 1 and 42 microseconds, printed as ".000042"; the
    // remaining 999 ns are dropped.
    const time_t seconds = static_cast<time_t>(ns / 1000000000);
    int64_t micros = (ns % 1000000000) / 1000;
    if (micros < 0) {
        micros = 0;
    }
    // Records come thousands a second: the local time of a second is
    // worked out once.
    thread_local time_t lastSeconds = -1;
    thread_local char lastClock[16] = "--:--:--";
    if (seconds != lastSeconds) {
        tm parts{};
        if (::localtime_r(&seconds, &parts) == nullptr) {
            return "--:--:--.------";
        }
        std::snprintf(lastClock, sizeof lastClock, "%02d:%02d:%02d", parts.tm_hour % 100,
                      parts.tm_min % 100, parts.tm_sec % 100);
        // Set only after lastClock is filled, so a failed conversion leaves the cached pair
        // matching.
        lastSeconds = seconds;
    }
    return format("%s.%06" PRId64, lastClock, micros);
}

std::string printed(const std::string& bytes) {
    Parcel parcel;
    parcel.setData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    StringTextOutput out;
    parcel.print(out);
    return out.text();
}

std::string hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    // The unsigned type keeps both indexes within 0 to 15: byte 0xa7 gives 'a' then '7'.
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

const char* yes(bool b) {
    return b ? "true" : "false";
}

}  // namespace

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7f) {
            out += format("\\u%04x", c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

std::string renderCall(const TraceRecord& r, const String16& service, const Shown& shown) {
    const std::string name(tovik::toPlainString(service).c_str());
    const bool query = (r.flags & kTraceQuery) != 0;
    const bool notRun = (r.flags & kTraceNotRun) != 0;
    const bool local = (r.flags & kTraceSameProcess) != 0;
    const bool nested = (r.flags & kTraceNested) != 0;
    const bool chained = r.hops > 1;
    // These are prefixes of at most dataBytes bytes, empty when it is 0. The sizes printed below
    // come from the record's own fields, so the cut doesn't change them.
    const std::string data = r.data.substr(0, shown.dataBytes);
    const std::string reply = r.reply.substr(0, shown.dataBytes);
    if (shown.json) {
        std::string out =
                "{\"time\":" + jsonString(clock(r.timeNs)) +
                format(",\"time_ns\":%" PRId64, r.timeNs) + ",\"service\":" + jsonString(name) +
                format(",\"caller_uid\":%" PRIu32 ",\"caller_pid\":%" PRIu32
                       ",\"origin_uid\":%" PRIu32 ",\"origin_pid\":%" PRIu32 ",\"hop\":%" PRIu32
                       ",\"code\":%" PRIu32,
                       r.callerUid, r.callerPid, r.originUid, r.originPid, r.hops, r.code) +
                ",\"interface_query\":" + yes(query) +
                format(",\"data_size\":%" PRIu32 ",\"status\":%" PRId32, r.dataSize, r.status) +
                ",\"status_text\":" + jsonString(statusText(r.status)) +
                format(",\"reply_size\":%" PRIu32 ",\"handler_ns\":%" PRId64, r.replySize,
                       r.handlerNs) +
                ",\"handler_ran\":" + yes(!notRun) + ",\"same_process\":" + yes(local) +
                ",\"re_entrant\":" + yes(nested);
        if (shown.dataBytes > 0) {
            out += ",\"data\":" + jsonString(hex(data)) + ",\"reply\":" + jsonString(hex(reply));
        }
        return out + "}\n";
    }
    std::string out = clock(r.timeNs) + format(" %" PRIu32 "/%" PRIu32, r.callerUid, r.callerPid);
    // The text form names the origin only when hops is above 1; the JSON form always carries both
    // origin and hop.
    if (chained) {
        out += format(" origin %" PRIu32 "/%" PRIu32, r.originUid, r.originPid);
    }
    out += " " + name + format(" 0x%08" PRIx32, r.code);
    if (query) {
        out += " (interface query)";
    }
    out += format(" data %" PRIu32 " -> ", r.dataSize) + statusText(r.status) +
           format(" reply %" PRIu32, r.replySize);
    if (notRun) {
        out += " not run";
    } else {
        // Integer division drops the fraction, so 1999 ns shows as 1us; JSON keeps the
        // nanoseconds.
        out += format(" %" PRId64 "us", r.handlerNs / 1000);
    }
    if (local) {
        out += " same-process";
    }
    if (nested) {
        out += " re-entrant";
    }
    if (shown.dataBytes > 0) {
        out += " data " + printed(data) + " reply " + printed(reply);
    }
    return out + "\n";
}

std::string renderDropped(uint64_t count, const Shown& shown) {
    if (shown.json) {
        return format("{\"not_shown\":%" PRIu64 "}\n", count);
    }
    return format("kestle-trace: %" PRIu64 " calls not shown\n", count);
}

}  // namespace kestle::trace
