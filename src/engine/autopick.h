// The automatic choice's judgement, apart from the pings themselves: the tiers the servers are
// pinged in (the home subscription first, thirty at a time), which results count as good, the
// pick among a tier's good results with its preference for Hysteria2, and the fallback to the
// fastest answer of all.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/ping_result.h"
#include "engine/servers.h"

namespace tw::engine {

// Every server whose protocol is exactly "HYSTERIA2" first; both groups keep their order.
std::vector<indexed> hysteriaFirst(const std::vector<indexed>& list);

// The address of the home subscription: that of the selected server in the fresh listing, else
// that of the list's first server.
std::string homeAddress(const std::string& selectedKey, const std::vector<indexed>& fresh,
                        const std::vector<indexed>& list);

// Always three tiers, any may be empty: the first 30 home servers, the other home servers, the
// rest. In a whitelist-only network with xdns servers, those servers are the home ones.
std::vector<std::vector<indexed>> pickTiers(const std::vector<indexed>& list,
                                            const std::string& home, bool whitelist);

// No error, 1 to 200 ms, jitter at most 50 (unmeasured passes); in a whitelist-only network any
// answer of an xdns server.
bool goodResult(const candidate& c, bool whitelist);

// The key among a tier's answers (in arrival order): the fastest good one, unless a good
// Hysteria2 server at most 30 ms slower exists, then the fastest of those.
std::optional<std::string> pickGood(const std::vector<candidate>& answers, bool whitelist);

// The fastest of every answer so far, when below 2000 ms; the earliest of equals.
std::optional<std::string> pickFallback(const std::vector<candidate>& answers);

}  // namespace tw::engine
