#pragma once
// A mutex for short critical sections that several threads enter often (a list's push or pop): a
// thread that finds it held spins a little, as the holder is about to leave, before it sleeps. A
// plain mutex puts the waiter to sleep at once, and the holder then pays a wake-up as it leaves.

#include <pthread.h>

class ZMAdaptiveMutex {
 public:
  ZMAdaptiveMutex() noexcept {
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
#else
    pthread_mutex_init(&mutex_, nullptr);
#endif
  }
  ~ZMAdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
  ZMAdaptiveMutex(const ZMAdaptiveMutex&) = delete;
  ZMAdaptiveMutex& operator=(const ZMAdaptiveMutex&) = delete;

  void lock() noexcept { pthread_mutex_lock(&mutex_); }
  bool try_lock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};
