// NoDestructor<T>: the holder of a process-wide object that is built on
// first use and never destroyed.
//
// Detached threads (jobs, FUSE workers) may still log, draw random bytes or
// list directories while the process runs its exit handlers; an object
// destroyed by those handlers would be used after its end. Kept in a
// function-local static, the object is built once, at the first call, and
// its destructor never runs:
//
//   Random& Rng() {
//     static NoDestructor<Random> rng;
//     return *rng;
//   }
//
// Whatever the object owns stays reachable from static storage, so leak
// checkers do not report it.
//
// Thread contract: construction is that of a function-local static (once,
// safe from any thread); afterwards as safe as T.
#pragma once

#include <new>
#include <utility>

namespace OST {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  // Leaves the object alone: this is the point of the holder.
  ~NoDestructor() = default;

  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T* Get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* Get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return *Get(); }
  const T& operator*() const { return *Get(); }
  T* operator->() { return Get(); }
  const T* operator->() const { return Get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace OST
