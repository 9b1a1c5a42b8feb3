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

// Holds the read side for its lifetime.
class SharedGuard {
 public:
  explicit SharedGuard(ReadWriteLock& lock) : lock_(lock) { lock_.lock_shared(); }
  SharedGuard(const SharedGuard&) = delete;
  SharedGuard& operator=(const SharedGuard&) = delete;
  ~SharedGuard() { lock_.unlock_shared(); }

 private:
  ReadWriteLock& lock_;
};

// Holds the write side for its lifetime.
class ExclusiveGuard {
 public:
  explicit ExclusiveGuard(ReadWriteLock& lock) : lock_(lock) { lock_.lock(); }
  ExclusiveGuard(const ExclusiveGuard&) = delete;
  ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;
  ~ExclusiveGuard() { lock_.unlock(); }

 private:
  ReadWriteLock& lock_;
};

}  // namespace fr
