/*
 * Turns the probes' answers into one verdict on whether the other edition holds the VPN. Hook
 * binds a set of probes to the other edition's record; Check asks holds for a reason and, if there
 * is one, puts the message for the user in front of it. The probes run anew on each call, and the
 * first one that finds something supplies the reason.
 */
#include "rival/rival.h"

#include "appdir/xdg.h"
#include "ojson/ojson.h"
#include "util/file.h"
#include "util/text.h"

namespace tw::rival {

namespace {

std::string proxyReason(int64_t port, const std::string& name) {
  return "системный прокси указывает на порт " + std::to_string(port) + " программы «" + name + "»";
}

}  // namespace

Probes Probes::Defaults(std::function<bool(int64_t port)> proxyPointsAt) {
  Probes p;
  p.guard = [](const std::string& path) { return PingGuard(path); };
  p.proxyPointsAt = std::move(proxyPointsAt);
  p.restorePort = RestorePort;
  return p;
}

std::string holds(const brand::Passport& edition, const Probes& probes) {
  if (probes.guard) {
    Holdings h = probes.guard(edition.PipeName);
    if (h.answered && h.tun)
      return "служба «" + edition.ServiceDisplay + "» держит туннель режима TUN";
    if (h.answered && h.active)
      return "служба «" + edition.ServiceDisplay + "» держит блокировку трафика";
  }
  // Without a proxy test no port can be judged, so the restore record is not even read.
  if (!probes.proxyPointsAt) return {};
  // The recorded port goes before the passport's own, so the reason names the port that the proxy
  // really points at when the two differ.
  if (probes.restorePort)
    if (auto port = probes.restorePort(edition.DataDir); port && probes.proxyPointsAt(*port))
      return proxyReason(*port, edition.Name);
  if (probes.proxyPointsAt(edition.HTTPPort)) return proxyReason(edition.HTTPPort, edition.Name);
  return {};
}

std::pair<std::string, std::string> Check(const brand::Passport& edition, const Probes& probes) {
  std::string reason = holds(edition, probes);
  if (reason.empty()) return {};
  return {"Сначала отключите VPN в «" + edition.Name +
              "»: две программы не могут держать его одновременно",
          std::move(reason)};
}

std::function<std::pair<std::string, std::string>()> Hook(Probes probes) {
  return [probes = std::move(probes)] { return Check(brand::Other(), probes); };
}

std::optional<int64_t> RestorePort(const std::string& dataDir) {
  const std::string home = appdir::DataHome();
  // An empty folder name would otherwise lead to a file directly under the data home.
  if (home.empty() || dataDir.empty()) return std::nullopt;
  auto text = tryReadFile(home + "/" + dataDir + "/proxy-restore.json");
  if (!text) return std::nullopt;
  auto doc = ojson::DecodeObject(*text);
  if (!doc.ok()) return std::nullopt;
  const ojson::Value* port = ojson::Find(*doc, "port");
  int64_t n = 0;
  // A port written as a text, such as "8080" in quotes, is not a number here and gives none.
  if (!port || !port->isNumber() || !parseInt64(port->asNumber().text, &n)) return std::nullopt;
  if (n <= 0) return std::nullopt;
  return n;
}

}  // namespace tw::rival
