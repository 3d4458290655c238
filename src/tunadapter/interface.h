// The TUN interface with its addresses and routes. Everything but the core's marked connections
// is led into it through a routing table of its own; more specific routes of the main table (the
// loopback, the local network) keep winning, and the core's marked connections take the main
// table's default route, so nothing the core sends loops back in. The interface, and with it the
// table's routes, goes when its descriptor closes; the two rules are removed on the way out and
// before they are made again, so a run that was killed leaves none behind for long.
#pragma once

#include <memory>
#include <string>

#include "tunadapter/options.h"
#include "util/fd.h"
#include "util/result.h"

namespace tw::tunadapter {

class Interface {
 public:
  static Result<std::unique_ptr<Interface>> Open(const Options& o);
  ~Interface();
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  int fd() const { return fd_.get(); }

 private:
  Interface() = default;
  UniqueFd fd_;
  bool rules_ = false;
};

// Removes the adapter's two routing rules, if they are there.
void RemoveRules();

}  // namespace tw::tunadapter
