// The Guard service's protocol: one JSON object a line each way over the service's Unix socket.
// A client writes a request line; the service answers every request with exactly one line, in
// order. Both sides of the program use these records, so this header is the protocol's one
// definition.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ojson/table.h"

namespace tw::guardsvc {

// The protocol number every answer carries. Clients read it as: above 2 compatible at all; 1 to
// 3 names no adapter; above 4 accepts "update"; 6 and above "repair"; above 8 grants the update
// block.
inline constexpr int kProto = 9;

// The longest request line the service reads (the tunnel configuration is at most 8 MiB, which
// JSON escaping may grow about fourfold); a longer one is answered as undecodable and the
// connection closed.
inline constexpr size_t kMaxLine = size_t(32) << 20;

// What a client asks. The sender leaves out every empty member; the members, in the order a
// client writes them:
struct Request {
  std::string op;
  std::string path;               // update: the replacement executable
  std::string version;            // update: its version
  std::string sig;                // update: its published signature
  int64_t cursor = 0;             // tun-log: the cursor of the previous answer
  bool dry = false;               // repair: diagnostics only
  std::vector<std::string> apps;  // enable, update-block-begin: programs let through
  bool allowLan = false;
  bool tun = false;  // the tunnel rule set, with the service's own core let through
  int64_t ttl = 0;   // enable: disarm after this many seconds; 0 or less never
  std::string updateToken;
  std::string config;  // tun-start: the tunnel core's configuration
  int64_t port = 0;    // tun-start: the port the core opens when ready; 0 for none
  std::string logKey;  // tun-start: Base64 of the 32-byte key that seals destinations
};

// The members in the order a client writes them; every one is left out while empty.
using RequestField = ojson::Field<Request, std::string, int64_t, bool, std::vector<std::string>>;
std::span<const RequestField> RequestFields();

// Members are matched by name without regard to letter case (the last of several that match
// wins), unknown members are ignored, null leaves a member empty, and a member of the wrong JSON
// type, text after the object, or a line that is not JSON makes the line undecodable. A line
// "null" is an empty request.
std::optional<Request> DecodeRequest(std::string_view line);
// The line a client writes, without the LF; empty members left out.
std::string EncodeRequest(const Request& r);

struct Response {
  bool ok = false;
  std::string error;
  int proto = 0;        // kProto in every answer of this service
  bool active = false;  // a kill switch is armed or an update-block lease is held
  std::string version;
  bool tun = false;                // a tunnel core runs
  std::string log;                 // repair
  std::vector<std::string> lines;  // tun-log
  int64_t cursor = 0;              // tun-log
  std::string adapter;
  bool died = false;   // tun-wait
  std::string reason;  // tun-wait
};

using ResponseField =
    ojson::Field<Response, bool, std::string, int, int64_t, std::vector<std::string>>;
std::span<const ResponseField> ResponseFields();

// One line without the LF, members in the order above; error, version, log, lines, cursor,
// adapter, died and reason only when not empty.
std::string EncodeResponse(const Response& r);
// The client's reading of an answer line, with the request's rules.
std::optional<Response> DecodeResponse(std::string_view line);

}  // namespace tw::guardsvc

namespace tw::ojson {

template <>
struct Table<guardsvc::Request> {
  static std::span<const guardsvc::RequestField> fields() { return guardsvc::RequestFields(); }
};

template <>
struct Table<guardsvc::Response> {
  static std::span<const guardsvc::ResponseField> fields() { return guardsvc::ResponseFields(); }
};

}  // namespace tw::ojson
