// Share links and subscription bodies into server and subscription records. Parsing is lenient
// and silent: a link is refused only for an unknown scheme or parts that cannot be decoded, and
// a body never fails (what cannot be read gives no server).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "util/result.h"

namespace tw::subscription {

// Response headers of a panel, names in any letter case.
using Headers = std::map<std::string, std::string>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Parser {
  // The clock of Parse (the system clock when empty); read once per body.
  Clock Now;

  // One share link ("vless://", "vmess://", "trojan://", "ss://", "hysteria2://", "hy2://",
  // scheme in any letter case) into a server; "неподдерживаемая ссылка" for any other line.
  Result<model::ServerConfig> ParseServer(std::string_view line) const;

  // A whole panel answer (links, Base64 of links, or JSON core configurations) with its
  // address and response headers into a subscription.
  model::Subscription Parse(std::string_view body, std::string_view address,
                            const Headers& headers = {}) const;
};

Result<model::ServerConfig> ParseServer(std::string_view line);
model::Subscription Parse(std::string_view body, std::string_view address,
                          const Headers& headers = {});

// One accepted share-link line of a body: the trimmed line and its server.
struct Link {
  std::string Line;
  model::ServerConfig Server;
};
// The accepted share-link lines of a body in order; comment and setting lines are skipped.
std::vector<Link> Links(std::string_view body);

}  // namespace tw::subscription
