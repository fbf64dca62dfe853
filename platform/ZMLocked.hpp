#pragma once
// A copy of a member read, or a member written, while holding a lock: the accessors of objects
// whose fields several threads share.

#include <mutex>
#include <utility>

template <class Lock, class Value>
Value ZMLockedCopy(Lock& lock, const Value& member) {
  std::lock_guard<Lock> guard(lock);
  return member;
}

// The member's value, leaving it empty: for what is then released or stopped outside the lock.
template <class Lock, class Value>
Value ZMLockedTake(Lock& lock, Value& member) {
  std::lock_guard<Lock> guard(lock);
  return std::exchange(member, Value());
}

template <class Lock, class Value>
void ZMLockedAssign(Lock& lock, Value& member, Value value) {
  std::lock_guard<Lock> guard(lock);
  member = std::move(value);
}
