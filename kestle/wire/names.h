// What a service name may be, for the directory that keeps names and for
// the clients that ask for them alike.
#pragma once

#include "kestle/String16.h"

namespace kestle {

// A name is 1 to kMaxNameUnits units, each character one that a terminal
// shows as itself (isShownAsIs: no control, no character that reorders or
// hides text, no unpaired surrogate). So a name that is valid can go into
// a log line or onto a terminal as it is.
bool isValidServiceName(const String16& name);

}  // namespace kestle
