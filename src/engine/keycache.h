// The server keys of the stored subscriptions, kept between calls. Every lookup of a server, every
// view and every refresh needs every key, and a key costs a SHA-256 of a lower-cased text; a
// panel's list of thousands of servers would be hashed anew many times over. An entry is used
// only while everything its keys are made of (the address, the title and each server's protocol,
// name, address, port and raw configuration) is equal to what it was computed from, so the keys
// are always those serverKeys gives.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/mutex.h"
#include "engine/servers.h"
#include "model/model.h"

namespace tw::engine {

class KeyCache {
 public:
  using Keys = std::shared_ptr<const std::vector<std::string>>;

  Keys keys(const model::Subscription& sub);
  // indexServers with the kept keys; forgets the subscriptions that are no longer listed.
  std::vector<indexed> index(std::vector<model::Subscription> subs);
  // The keys of each listed subscription, in order; forgets the others.
  std::vector<Keys> keysOfAll(const std::vector<model::Subscription>& subs);

 private:
  // What one server's key is made of.
  struct Made {
    std::string protocol, name, address, raw;
    int64_t port = 0;
  };
  struct Entry {
    std::string title;
    std::vector<Made> made;
    Keys keys;
  };
  static bool sameInputs(const Entry& e, const model::Subscription& sub);
  Keys keysLocked(const model::Subscription& sub);
  void keepOnly(const std::vector<model::Subscription>& subs);

  Mutex mu_;  // innermost
  std::map<std::string, Entry, std::less<>> byURL_;
};

}  // namespace tw::engine
