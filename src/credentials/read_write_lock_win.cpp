/*
 * Implements ReadWriteLock on the system's slim lock by treating its one pointer member as an
 * SRWLOCK in place.
 */
#include <windows.h>

#include "credentials/read_write_lock.h"

namespace fr {

namespace {

// srw() casts the member's address, so a size or alignment mismatch would let the system write
// outside it.
static_assert(sizeof(SRWLOCK) == sizeof(void*));
static_assert(alignof(SRWLOCK) == alignof(void*));

PSRWLOCK srw(void*& storage) { return reinterpret_cast<PSRWLOCK>(&storage); }

}  // namespace

void ReadWriteLock::lock_shared() noexcept { AcquireSRWLockShared(srw(srw_)); }
void ReadWriteLock::unlock_shared() noexcept { ReleaseSRWLockShared(srw(srw_)); }
void ReadWriteLock::lock() noexcept { AcquireSRWLockExclusive(srw(srw_)); }
void ReadWriteLock::unlock() noexcept { ReleaseSRWLockExclusive(srw(srw_)); }

}  // namespace fr
