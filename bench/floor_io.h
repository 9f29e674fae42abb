// What the floor programs share: the message size, a whole read, a round trip.
// Plain system calls only, so a floor measures the kernel and nothing of ours.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace bench {

inline constexpr size_t kMessage = 64;

// Reads exactly `size` bytes; false at end of stream or on an error.
inline bool readAll(int fd, char* at, size_t size) {
    while (size > 0) {
        ssize_t n = ::read(fd, at, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One round trip of a kMessage-byte message: write it, read the echo.
inline bool roundTrip(int fd, char* buffer) {
    return ::write(fd, buffer, kMessage) == static_cast<ssize_t>(kMessage) &&
           readAll(fd, buffer, kMessage);
}

}  // namespace bench
