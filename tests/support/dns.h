// A name server stand-in: what the tunnel's lookups reach behind the server. It answers every
// A query with one address and every other query with none, and counts the queries by name, so a
// test tells which lookups it heard.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "util/fd.h"

namespace tw::testsupport {

// Query types the tests ask for.
inline constexpr uint16_t kDnsA = 1;
inline constexpr uint16_t kDnsTxt = 16;

// Sends one query of the type for the name to the IPv4 address and port, from the namespace of
// the calling thread; whether an answer to it came within the limit.
bool AskDns(const std::string& address, int port, const std::string& name, uint16_t type,
            std::chrono::milliseconds limit);

class DnsStandIn {
 public:
  // A UDP socket at the address and port in the namespace of the thread that makes it.
  DnsStandIn(const std::string& address, int port, std::string answer);
  ~DnsStandIn();
  DnsStandIn(const DnsStandIn&) = delete;
  DnsStandIn& operator=(const DnsStandIn&) = delete;

  bool bound() const { return bound_; }
  // Datagrams heard so far, whatever they held.
  uint64_t count() const { return count_; }
  // Queries for the name (lower case, without the final dot) heard so far.
  uint64_t asked(const std::string& name) const;

 private:
  void serve();
  void answerOne();

  UniqueFd fd_;
  bool bound_ = false;
  const std::string answer_;
  std::atomic<uint64_t> count_{0};
  mutable std::mutex mu_;
  std::map<std::string, uint64_t> asked_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tw::testsupport
