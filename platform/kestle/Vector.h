// An ordered list of values with a count and indexed access.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace kestle {

template <typename T>
class Vector {
  public:
    size_t size() const { return mItems.size(); }
    bool empty() const { return mItems.empty(); }
    const T& operator[](size_t i) const { return mItems[i]; }
    T& operator[](size_t i) { return mItems[i]; }
    void add(T item) { mItems.push_back(std::move(item)); }
    void reserve(size_t n) { mItems.reserve(n); }

    auto begin() const { return mItems.begin(); }
    auto end() const { return mItems.end(); }

  private:
    std::vector<T> mItems;
};

}  // namespace kestle
