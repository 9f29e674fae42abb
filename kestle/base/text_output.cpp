/*
 * Writes text to a descriptor, through a buffer or directly, under a lock that keeps each text
 * whole among threads. The operators turn their values into bytes and pass them to writeText. The
 * first write error is kept in mError, and later text is then dropped.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kestle/TextOutput.h"

namespace kestle {

// Constant-initialised, so both exist before any code runs and cost nothing
// at start-up.
constinit FdTextOutput tout(STDOUT_FILENO, true);
constinit FdTextOutput terr(STDERR_FILENO, false);

void FdTextOutput::writeText(const char* text, size_t size) {
    std::lock_guard<std::mutex> hold(mLock);
    if (mError != 0) {
        return;
    }
    if (!mBuffered) {
        writeAll(text, size);
        return;
    }
    // Flushing first keeps the output in order; text that would fill the whole buffer then goes
    // straight out instead of being copied.
    if (size > sizeof mBuffer - mUsed) {
        flushLocked();
        if (size >= sizeof mBuffer) {
            writeAll(text, size);
            return;
        }
    }
    std::memcpy(mBuffer + mUsed, text, size);
    mUsed += size;
}

void FdTextOutput::flush() {
    std::lock_guard<std::mutex> hold(mLock);
    flushLocked();
}

void FdTextOutput::flushLocked() {
    if (mUsed > 0) {
        size_t used = mUsed;
        // Emptied before the write, so bytes that fail to go out are not sent again by a later
        // flush.
        mUsed = 0;
        writeAll(mBuffer, used);
    }
}

void FdTextOutput::writeAll(const char* text, size_t size) {
    while (size > 0 && mError == 0) {
        ssize_t n = ::write(mFd, text, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Non-blocking, from whoever opened it: wait for room.
                pollfd ready{mFd, POLLOUT, 0};
                ::poll(&ready, 1, -1);
                continue;
            }
            mError = errno;
            return;
        }
        if (n == 0) {
            mError = EIO;  // nothing taken and no reason given: it would never end
            return;
        }
        // A write may take only part: when 4 of 10 bytes went out, the next pass sends the other
        // 6.
        text += n;
        size -= static_cast<size_t>(n);
    }
}

TextOutput& operator<<(TextOutput& out, const char* text) {
    if (text != nullptr) {
        out.writeText(text, std::strlen(text));
    }
    return out;
}

TextOutput& operator<<(TextOutput& out, const String8& text) {
    out.writeText(text.c_str(), text.size());
    return out;
}

TextOutput& operator<<(TextOutput& out, unsigned int value) {
    char digits[16];
    char* end = digits + sizeof digits;
    char* p = end;
    // Digits are filled in from the end, so 305 stores 5, 0, 3 backwards; testing after the step
    // makes 0 print as "0".
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    out.writeText(p, static_cast<size_t>(end - p));
    return out;
}

}  // namespace kestle
