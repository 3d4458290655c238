// Servers as the engine's capabilities see them, and the server keys by which every part of the
// program names one: the settings' selected key, the state's active key, the ping table and the
// interface's lists. Keys are never stored with the servers; they are computed from the stored
// subscription each time, so the same stored data always gives the same keys.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"

namespace tw::engine {

// One listed server: its subscription (shared by all its servers' entries, since a subscription
// can hold thousands), the record and its server key. The record is the subscription's own
// entry, held through the subscription, so a list of every server copies none of them.
struct indexed {
  std::shared_ptr<const model::Subscription> sub;
  std::shared_ptr<const model::ServerConfig> server;
  std::string key;
};

// The entry of the subscription's i-th server.
indexed entryOf(const std::shared_ptr<const model::Subscription>& sub, size_t i, std::string key);
// The entry of a server that is no record of the subscription (a panel's monitor list).
indexed entryOf(std::shared_ptr<const model::Subscription> sub, model::ServerConfig server,
                std::string key);

// A server's name, or its address when the name is blank.
std::string displayName(const model::ServerConfig& s);
// The same, viewed where it stands in the record.
std::string_view displayNameView(const model::ServerConfig& s);

// The first 8 bytes of the SHA-256 of the trimmed, lower-cased text, as 16 lower-case hex digits.
std::string shortHash(std::string_view text);

// "protocol|name|address|port" exactly as stored, then "|" and the FNV-1a 64 of the raw core
// configuration when the server carries one.
std::string identity(const model::ServerConfig& s);

// One key a server, in the server order: "<title hash>:<identity hash>:<count>", the count being
// how many servers before it have exactly the same identity. Two identities that differ only in
// letter case hash alike; the later of two such servers would then share the earlier one's key
// and could never be chosen on its own, so a key already given in this subscription is replaced
// by one whose middle part hashes the exact identity instead. Every other key stays as described.
std::vector<std::string> serverKeys(const model::Subscription& sub);

// Per server: the lower-cased "protocol|trimmed name", then "|" and how many servers before it
// share that text. It ignores address, port and credentials, so it survives their change and
// lets a refresh carry a selection over to the server's new key.
std::vector<std::string> softIdentities(const model::Subscription& sub);

// Every server of the subscriptions in their stored order, with its key.
std::vector<indexed> indexServers(std::vector<model::Subscription> subs);
// The same over shared records, which the entries then hold.
std::vector<indexed> indexRecords(
    const std::vector<std::shared_ptr<const model::Subscription>>& subs);

}  // namespace tw::engine
