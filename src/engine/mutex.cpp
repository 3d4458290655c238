#include "engine/mutex.h"

namespace tw::engine {

namespace {

// A count of the calling thread's own locks, read only by that thread: no shared state.
thread_local int held = 0;

}  // namespace

void Mutex::lock() {
  m_.lock();
  ++held;
}

bool Mutex::try_lock() {
  if (!m_.try_lock()) return false;
  ++held;
  return true;
}

void Mutex::unlock() {
  --held;
  m_.unlock();
}

int locksHeldHere() {
  return held;
}

}  // namespace tw::engine
