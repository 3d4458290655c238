// The configuration of one connection: the generator's text for the server, then the engine's
// rewrites in their fixed order (statistics, routing rules, split tunnelling, the info log
// level for balancer observation, and in tunnel mode the tunnel pieces). Each rewrite reads
// the text as a JSON object keeping numbers as written and leaves it unchanged when it cannot,
// so no step after the generator fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/pipeline/tun.h"
#include "model/model.h"
#include "routes/catalog.h"
#include "store/store.h"
#include "util/context.h"
#include "util/result.h"
#include "xrayconf/generate.h"

namespace tw::engine::pipeline {

struct Ports {
  int64_t socks = 0;
  int64_t http = 0;     // 0: no HTTP inbound
  int64_t metrics = 0;  // 0 or less: the generator's text alone (pings, the details view)
};

// What the build takes from the engine's neighbours, beside the server and the settings.
struct Sources {
  std::vector<std::string> dns;         // the DNS servers of the server's subscription
  xrayconf::SystemDnsSource systemDns;  // the machine's DNS servers; may be empty
  routes::PackSnapshot packs;           // the pack list in force; null: the built-in packs
  std::string ownExeName;               // the program's executable file name; empty: unknown
  // The tunnel step's options, asked for only in tunnel mode.
  std::function<TunOptions()> tun;
};

struct Built {
  std::string text;
  // Routing rules with hit tags were written: hit counting is on for this configuration.
  bool routed = false;
};

// The generator's error unchanged; nothing after it fails. The tunnel step runs when the
// settings' mode is "tun".
Result<Built> buildConfig(const model::ServerConfig& server, const store::Settings& settings,
                          const Ports& ports, const Sources& sources);

// The rewrites on a parsed configuration, in their order; true when routing rules were added.
bool rewriteDocument(ojson::Object& config, const store::Settings& settings, int64_t metricsPort,
                     const Sources& sources);
// The rewrites alone, on a generated text, in their order.
Built rewriteAll(std::string_view generated, const store::Settings& settings, int64_t metricsPort,
                 const Sources& sources);

// What tunnel options are made of.
struct TunFacts {
  // The store's own records in its order: the set-up reads them where they are.
  std::vector<std::shared_ptr<const model::Subscription>> subscriptions;
  std::vector<std::string> directHosts;  // hosts of the direct-internet check
  std::string checkUrl;                  // the setting; empty: the default page
  std::string defaultCheckPage;
  std::string coreExe;
  std::string selfExe;           // empty when the program cannot tell its own path
  std::vector<std::string> dns;  // the DNS servers of the server's subscription
  std::string adapterName;       // the Guard service's adapter name; empty: the edition's
};
// The options without a resolver.
TunOptions tunOptions(const TunFacts& facts);

// The resolver the build gives the tunnel step: resolveAhead with its own context and 2.5 s,
// reporting "Адреса серверов узнаны заранее: ..." through log.
Resolver aheadResolver(std::function<void(const std::string&)> log);

}  // namespace tw::engine::pipeline
