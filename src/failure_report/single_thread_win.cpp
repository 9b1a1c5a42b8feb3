// The C++ runtime's exception handling locks a mutex around its emergency
// exception pool and keeps its per-thread state in emulated thread-local
// storage, which takes a POSIX thread key. Those few calls would link the whole
// thread library into the exe (26 KB). The tool runs its code on one thread (it
// starts none, and the system's own threads never call into it), so these are
// the single-thread forms: a lock nobody contends, a once that runs on the first
// call, keys that hold one value each. Code that needs more of the library (a
// guarded static, a thread) no longer links: the library would come back with
// these names too. The unit tests keep the real library.
#include <pthread.h>

#include <array>
#include <cerrno>

namespace {

std::array<const void*, 4> key_values{};
unsigned keys_created = 0;

}  // namespace

// NOLINTBEGIN(readability-non-const-parameter): as <pthread.h> declares them, names too.
extern "C" {

int pthread_mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t* /*a*/) {
  *m = 0;
  return 0;
}
int pthread_mutex_destroy(pthread_mutex_t* /*m*/) { return 0; }
int pthread_mutex_lock(pthread_mutex_t* /*m*/) { return 0; }
int pthread_mutex_unlock(pthread_mutex_t* /*m*/) { return 0; }

int pthread_once(pthread_once_t* o, void (*func)()) {
  if (*o == PTHREAD_ONCE_INIT) {
    *o = 1;
    func();
  }
  return 0;
}

// The destructor would run when a thread ends; the one thread ends with the process.
int pthread_key_create(pthread_key_t* key, void (* /*dest*/)(void*)) {
  if (keys_created == key_values.size()) {
    return EAGAIN;
  }
  *key = keys_created++;
  return 0;
}
void* pthread_getspecific(pthread_key_t key) {
  return key < keys_created ? const_cast<void*>(key_values[key]) : nullptr;
}
int pthread_setspecific(pthread_key_t key, const void* value) {
  if (key >= keys_created) {
    return EINVAL;
  }
  key_values[key] = value;
  return 0;
}

}  // extern "C"
// NOLINTEND(readability-non-const-parameter)
