// The server keys of the stored subscriptions, kept between calls. Every lookup of a server, every
// view and every refresh needs every key, and a key costs a SHA-256 of a lower-cased text; a
// panel's list of thousands of servers would be hashed anew many times over. An entry is used
// only for the record it was computed from, or for one whose key inputs (the address, the title
// and each server's protocol, name, address, port and raw configuration) are equal to that
// record's, so the keys are always those serverKeys gives. Stored records never change, so the
// entry holds the record itself to compare with.
#pragma once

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
  using Record = std::shared_ptr<const model::Subscription>;
  using Keys = std::shared_ptr<const std::vector<std::string>>;

  Keys keys(const Record& sub);
  // indexServers with the kept keys, sharing the records; forgets the subscriptions that are no
  // longer listed.
  std::vector<indexed> index(const std::vector<Record>& subs);
  // The same for a part of the stored list: forgets nothing.
  std::vector<indexed> indexSome(const std::vector<Record>& subs);
  // The keys of each listed subscription, in order; forgets the others.
  std::vector<Keys> keysOfAll(const std::vector<Record>& subs);

 private:
  struct Entry {
    Record source;
    Keys keys;
  };
  static bool sameInputs(const model::Subscription& a, const model::Subscription& b);
  Keys keysLocked(const Record& sub);
  std::vector<Keys> listLocked(const std::vector<Record>& subs);
  static std::vector<indexed> entries(const std::vector<Record>& subs,
                                      const std::vector<Keys>& keys);
  void keepOnly(const std::vector<Record>& subs);

  Mutex mu_;  // innermost
  std::map<std::string, Entry, std::less<>> byURL_;
};

}  // namespace tw::engine
