#pragma once
// Buffers whose cells are all written by the loop that fills them: growing
// one leaves the new cells uninitialised instead of zero-filling them on one
// thread, so the first write (and page fault) happens on the worker threads
// that write the cells anyway.

#include <memory>
#include <utility>
#include <vector>

namespace fallowmere {

template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  // resize(n) and vector(n) default-initialise: nothing for numbers.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T>
using UninitialisedVector = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace fallowmere
