// Asking a service for its interface name, and showing names on a terminal.
#pragma once

#include "kestle/IKestle.h"
#include "kestle/RefBase.h"
#include "kestle/String16.h"
#include "kestle/String8.h"

namespace tovik {

// The interface name the service reports, from one synchronous
// transaction. Empty for a null handle (then nothing is sent), a failed
// transaction or a service that reports an empty name: callers treat all
// three alike. The handle is held for the length of the query.
kestle::String16 queryInterfaceName(kestle::sp<kestle::IKestle> service);

// One line of UTF-8 text for a name that came from a peer. A peer chooses
// its interface name, so nothing in it may end the line, steer the
// terminal or reorder or hide what the line shows: each character that
// kestle::isShownAsIs refuses (controls, bidirectional controls, invisible
// format characters, line and paragraph separators, unpaired surrogates)
// becomes '?', a 0 unit is dropped, everything else is written as its
// UTF-8 bytes.
kestle::String8 toPlainString(const kestle::String16& text);

}  // namespace tovik
