#include "engine/pipeline/pipeline.h"

#include <chrono>
#include <filesystem>
#include <utility>

#include "engine/pipeline/host.h"
#include "engine/pipeline/loglevel.h"
#include "engine/pipeline/rewrite.h"
#include "engine/pipeline/routes.h"
#include "engine/pipeline/split.h"
#include "engine/pipeline/stats.h"
#include "util/weburl.h"
#include "xrayconf/adapt.h"

namespace tw::engine::pipeline {

namespace {

using namespace std::chrono_literals;

constexpr auto kAheadLimit = 2500ms;

// The host name of a web address, without user and port; empty when it does not parse.
std::string hostName(std::string_view url) {
  return urlHost(url).value_or(std::string());
}

}  // namespace

Result<Built> buildConfig(const model::ServerConfig& server, const store::Settings& settings,
                          const Ports& ports, const Sources& sources) {
  xrayconf::Options opts;
  opts.SocksPort = ports.socks;
  opts.HTTPPort = ports.http;
  opts.DNS = sources.dns;
  opts.SystemDNS = xrayconf::SystemDNSMix(settings.NoSystemDNSMix, sources.systemDns);
  auto doc = xrayconf::GenerateDocument(server, opts);
  if (!doc.ok()) return doc.error();
  if (ports.metrics <= 0) {
    auto text = xrayconf::encodeText(*doc);
    if (!text.ok()) return text.error();
    return Built{std::move(text).value(), false};
  }
  // The generator's document is what its text would read back as, so the steps take it as
  // it is instead of reading the text again.
  bool routed = false;
  if (doc->isObject()) routed = rewriteDocument(doc->asObject(), settings, ports.metrics, sources);
  if (auto out = write(*doc)) return Built{std::move(*out), routed};
  // Not to be had from a document the generator made; the generator's own text, then.
  auto text = xrayconf::Generate(server, opts);
  if (!text.ok()) return text.error();
  return Built{std::move(text).value(), false};
}

bool rewriteDocument(ojson::Object& config, const store::Settings& settings, int64_t metricsPort,
                     const Sources& sources) {
  injectStats(config, metricsPort);
  const routes::PackList& packs = sources.packs ? *sources.packs : routes::BuiltinPacks();
  const bool routed = applyRoutes(config, settings.Routes.Rules(packs));
  applySplit(config, settings.SplitMode, settings.SplitApps, sources.ownExeName);
  if (settings.BalancerDebug) withInfoLog(config);
  if (settings.Mode == "tun" && sources.tun) applyTun(config, sources.tun());
  return routed;
}

// One reading and one writing serve all the steps: each step would read what the one before
// wrote, and a document that was read once is always written again.
Built rewriteAll(std::string_view generated, const store::Settings& settings, int64_t metricsPort,
                 const Sources& sources) {
  auto doc = read(generated);
  if (!doc) return Built{std::string(generated), false};
  const bool routed = rewriteDocument(doc->asObject(), settings, metricsPort, sources);
  auto out = write(*doc);
  if (!out) return Built{std::string(generated), false};
  return Built{std::move(*out), routed};
}

TunOptions tunOptions(const TunFacts& facts) {
  TunOptions o;
  o.ownApps.push_back(facts.coreExe);
  if (!facts.selfExe.empty()) {
    o.ownApps.push_back(facts.selfExe);
    o.ownApps.push_back(std::filesystem::path(facts.selfExe).filename().string());
  }
  for (const auto& sub : facts.subscriptions) {
    if (std::string host = hostName(sub->URL); !host.empty()) o.serverHosts.push_back(host);
    for (const model::ServerConfig& s : sub->Servers) o.serverHosts.push_back(s.Address);
  }
  o.serverHosts.insert(o.serverHosts.end(), facts.directHosts.begin(), facts.directHosts.end());
  o.checkHost = hostName(facts.checkUrl.empty() ? facts.defaultCheckPage : facts.checkUrl);
  o.dnsServers = facts.dns;
  o.adapterName = facts.adapterName;
  return o;
}

Resolver aheadResolver(std::function<void(const std::string&)> log) {
  return [log = std::move(log)](const std::vector<std::string>& names) {
    const auto start = Clock::now();
    auto answers = resolveAhead(Context::background(), names, kAheadLimit);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (log)
      log("Адреса серверов узнаны заранее: " + std::to_string(answers.size()) + " из " +
          std::to_string(names.size()) + " имён за " + std::to_string(ms) + " мс");
    return answers;
  };
}

}  // namespace tw::engine::pipeline
