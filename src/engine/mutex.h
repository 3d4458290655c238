// The lock of the hub's state and of every capability's own state. It counts, per thread, how
// many of these locks the thread holds, so the tests' event sink can check that no event leaves
// under one. The outer locks that may be held while events go out (the tunnel lock, the ping
// sweep lock) are plain std::mutex.
#pragma once

#include <mutex>

namespace tw::engine {

class Mutex {
 public:
  void lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex m_;
};

// How many engine Mutexes the calling thread holds now.
int locksHeldHere();

}  // namespace tw::engine
