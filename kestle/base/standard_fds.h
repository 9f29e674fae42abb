// The standard descriptors of a program that talks to peers.
#pragma once

namespace kestle {

// Keeps descriptors 0, 1 and 2 taken. Started with one of them closed, a
// program would get it back for its first socket and then write its output
// or its log into a peer as protocol bytes. A closed one gets /dev/null
// opened the other way round (standard input for writing, the others for
// reading), so the program's own reads or writes on it still fail with
// EBADF, as on a closed descriptor.
void holdStandardDescriptors();

// The library's own sockets never take 0, 1 or 2, even in a program that
// did not hold them: a descriptor given one of them is moved above (close
// on exec) and the low one freed. Returns the descriptor to use, -1 (with
// the original closed) when no other is free, and `fd` itself when it is
// -1 or already above.
int aboveStandardDescriptors(int fd);

}  // namespace kestle
