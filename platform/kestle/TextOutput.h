// Text output streams.
//
// A TextOutput has one operation, writeText, which writes exactly the bytes
// it is given. `tout` (standard output) buffers; `terr` (standard error)
// writes at once. Before a process blocks on a transaction the runtime
// flushes `tout`, so what a tool printed is visible while it waits, and
// `tout` is flushed again at exit.
#pragma once

#include <cstddef>
#include <cstdint>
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

// A stream on a file descriptor. Write errors are not reported: output to a
// closed pipe or a full disk is dropped, as for any text stream.
class FdTextOutput final : public TextOutput {
  public:
    constexpr FdTextOutput(int fd, bool buffered) : mFd(fd), mBuffered(buffered) {}
    ~FdTextOutput() { flush(); }

    void writeText(const char* text, size_t size) override;
    void flush();

  private:
    void writeAll(const char* text, size_t size);

    int mFd;
    bool mBuffered;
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
