// The request to stop serving that a signal handler may make
// (kestle::stopServing), as the serving loop sees it.
#pragma once

namespace kestle {

// An eventfd, made once for the process and never closed, readable from
// the first request on, for good: every serving loop watches it. -1 when it
// cannot be made.
int serveStopDescriptor();

// Whether stopServing() was called: the serving loop stops when it is.
bool serveStopRequested();

}  // namespace kestle
