// A reader-writer lock that is ready before any code runs, is never destroyed and
// never throws: the client's choice of store sits behind it.
#pragma once

#ifndef _WIN32
#include <shared_mutex>
#endif

namespace fr {

class ReadWriteLock {
 public:
  constexpr ReadWriteLock() = default;
  ReadWriteLock(const ReadWriteLock&) = delete;
  ReadWriteLock& operator=(const ReadWriteLock&) = delete;

#ifdef _WIN32
  // The system's slim reader-writer lock.
  void lock_shared() noexcept;
  void unlock_shared() noexcept;
  void lock() noexcept;
  void unlock() noexcept;

 private:
  void* srw_ = nullptr;  // an SRWLOCK; all zero is its initial state
#else
  void lock_shared() { mutex_.lock_shared(); }
  void unlock_shared() { mutex_.unlock_shared(); }
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::shared_mutex mutex_;
#endif
};

// Holds one side of the lock for its lifetime.
template <auto Acquire, auto Release>
class LockGuard {
 public:
  explicit LockGuard(ReadWriteLock& lock) : lock_(lock) { (lock_.*Acquire)(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() { (lock_.*Release)(); }

 private:
  ReadWriteLock& lock_;
};

using SharedGuard = LockGuard<&ReadWriteLock::lock_shared, &ReadWriteLock::unlock_shared>;
using ExclusiveGuard = LockGuard<&ReadWriteLock::lock, &ReadWriteLock::unlock>;

}  // namespace fr
