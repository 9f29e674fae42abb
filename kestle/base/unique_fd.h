// UniqueFd: sole owner of a file descriptor.
//
// Every socket and every descriptor received by SCM_RIGHTS lives in one, so
// a descriptor is closed exactly once on every path. Move-only; taking one
// by value means taking ownership.
#pragma once

#include <unistd.h>

#include <utility>

namespace kestle {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : mFd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : mFd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return mFd; }
    bool valid() const { return mFd >= 0; }
    int release() { return std::exchange(mFd, -1); }
    void reset(int fd = -1) {
        if (mFd >= 0) {
            ::close(mFd);
        }
        mFd = fd;
    }

  private:
    int mFd = -1;
};

}  // namespace kestle
