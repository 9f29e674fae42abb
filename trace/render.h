// How kestle-trace shows a call: one line of text, or one JSON object.
// Everything shown came from a host the tracer may not trust: names go
// through tovik's rule for names ('?' for what a terminal would not show
// as itself), data through Parcel::print, and JSON strings are escaped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kestle/String16.h"
#include "kestle/wire/trace_record.h"

namespace kestle::trace {

struct Shown {
    bool json = false;
    size_t dataBytes = 0;  // --data N: 0 shows none
};

// The line (with its newline) for one call to `service`.
std::string renderCall(const TraceRecord& record, const String16& service, const Shown& shown);
// The line saying that `count` calls were not shown.
std::string renderDropped(uint64_t count, const Shown& shown);
// A JSON string literal of UTF-8 text, quotes included.
std::string jsonString(const std::string& text);

}  // namespace kestle::trace
