// Reference counting for the platform's shared objects.
//
// Remote objects, the directory handle and hosted services are resources:
// never copied, compared by identity, and shared through sp<>. A RefBase is
// deleted when its last strong reference goes. Counting is atomic, so
// handles may be passed between threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace kestle {

class RefBase {
  public:
    void incStrong() const { mStrong.fetch_add(1, std::memory_order_relaxed); }
    void decStrong() const {
        if (mStrong.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }
    // For tests and diagnostics only: the count can change at any moment.
    int32_t strongCount() const { return mStrong.load(std::memory_order_relaxed); }

    RefBase(const RefBase&) = delete;
    RefBase& operator=(const RefBase&) = delete;

  protected:
    RefBase() = default;
    virtual ~RefBase() = default;

  private:
    mutable std::atomic<int32_t> mStrong{0};
};

// A strong reference. Copying takes a reference, destruction drops it; a
// null sp means "no such object".
template <typename T>
class sp {
  public:
    sp() = default;
    sp(std::nullptr_t) {}
    // Explicit, so that a raw pointer never turns into an owner unseen;
    // makeStrong() is the usual way to make one.
    explicit sp(T* object) : mPtr(object) { acquire(); }
    sp(const sp& other) : mPtr(other.mPtr) { acquire(); }
    sp(sp&& other) noexcept : mPtr(std::exchange(other.mPtr, nullptr)) {}
    template <typename U>
    sp(const sp<U>& other) : mPtr(other.get()) {
        acquire();
    }
    ~sp() { release(); }

    sp& operator=(sp other) noexcept {
        std::swap(mPtr, other.mPtr);
        return *this;
    }

    T* get() const { return mPtr; }
    T* operator->() const { return mPtr; }
    T& operator*() const { return *mPtr; }
    explicit operator bool() const { return mPtr != nullptr; }
    bool operator==(const sp& other) const { return mPtr == other.mPtr; }
    bool operator==(std::nullptr_t) const { return mPtr == nullptr; }

    void clear() { sp().swapWith(*this); }

  private:
    void swapWith(sp& other) { std::swap(mPtr, other.mPtr); }
    void acquire() const {
        if (mPtr != nullptr) {
            mPtr->incStrong();
        }
    }
    void release() const {
        if (mPtr != nullptr) {
            mPtr->decStrong();
        }
    }

    T* mPtr = nullptr;
};

template <typename T, typename... Args>
sp<T> makeStrong(Args&&... args) {
    return sp<T>(new T(std::forward<Args>(args)...));
}

}  // namespace kestle
