// Text output streams.
//
// A TextOutput has one operation, writeText, which writes exactly the bytes
// it is given. `tout` (standard output) buffers; `terr` (standard error)
// writes at once. Before a process blocks on a transaction the runtime
// flushes `tout`, so what a tool printed is visible while it waits, and
// `tout` is flushed again at exit. An FdTextOutput may be written from
// several threads: each writeText goes out whole, never mixed with another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "kestle/String8.h"

namespace kestle {

class TextOutput {
  public:
    virtual void writeText(const char* text, size_t size) = 0;

  protected:
    constexpr TextOutput() = default;
    ~TextOutput() = default;
};

// A stream on a file descriptor. A descriptor that was left non-blocking is
// waited on, so only a real failure (a full disk, a closed descriptor) stops
// the output. The stream remembers the first failure for its owner to
// report, and writes nothing after it: what followed would land in output
// that already has a gap. A closed pipe raises SIGPIPE as for any program,
// unless the process ignores it.
class FdTextOutput final : public TextOutput {
  public:
    constexpr FdTextOutput(int fd, bool buffered) : mFd(fd), mBuffered(buffered) {}
    ~FdTextOutput() { flush(); }

    void writeText(const char* text, size_t size) override;
    void flush();

    // The errno of the first write that failed, 0 while none has. Buffered
    // text counts once flush() has tried it.
    int error() const { return mError; }
    // Forgets a failure, so the stream writes again.
    void clearError() { mError = 0; }

  private:
    void writeAll(const char* text, size_t size);
    void flushLocked();

    std::mutex mLock;
    int mFd;
    bool mBuffered;
    int mError = 0;
    size_t mUsed = 0;
    char mBuffer[8192] = {};
};

// A stream into memory, for tests and for building text.
class StringTextOutput final : public TextOutput {
  public:
    void writeText(const char* text, size_t size) override { mText.append(text, size); }
    const std::string& text() const { return mText; }

  private:
    std::string mText;
};

extern FdTextOutput tout;
extern FdTextOutput terr;

TextOutput& operator<<(TextOutput& out, const char* text);
TextOutput& operator<<(TextOutput& out, const String8& text);
TextOutput& operator<<(TextOutput& out, unsigned int value);

}  // namespace kestle
