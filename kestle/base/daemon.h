// Going to the background, for the daemons' --daemon.
#pragma once

namespace kestle {

// Forks into the background. The starting process prints the child's PID
// and a newline on standard output and exits 0; the child returns true
// with standard input and output on /dev/null and standard error kept for
// its log. False (in the only process) when the fork fails.
bool daemonize();

// The same, but the starting process first waits for the child to call
// daemonReady(), so that a daemon can finish starting in the process that
// will serve (peers then see that process's pid) and still fail in the
// foreground: when the child ends before it is ready, the starting process
// exits with the child's status (1 when that was 0 or a signal).
bool daemonizeUntilReady();

// Lets the waiting starting process print the PID and exit 0. Does nothing
// when nobody waits.
void daemonReady();

}  // namespace kestle
