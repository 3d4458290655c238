/*
 * Holds the two editions' passports, release and dev, and picks the one this build runs as from
 * the channel compiled in. Each passport is filled on first use and then handed out by const
 * reference, so callers share one copy. Current() rests on BuildChannel() and PassportFor(), and
 * IsDev() and Other() rest on Current().
 */
#include "brand/brand.h"

#include "brand/texts.h"

#ifndef TW_BUILD_CHANNEL
// The build may define the channel itself; it has to be a string literal, as BuildChannel()
// returns it as text.
#define TW_BUILD_CHANNEL ""
#endif

namespace tw::brand {

namespace {

Passport makeRelease() {
  Passport p;
  p.Channel = "";
  p.Name = "Tarnwick Rarid";
  p.ExeName = "Tarnwick";
  p.SetupName = "Tarnwick-Setup.exe";
  p.InstallDir = "Tarnwick Rarid";
  p.UninstallKey = "Tarnwick RaruzTarnwick Rarid";
  p.DataDir = "Tarnwick";
  p.InstanceID = "app.tarnwick.desktop";
  p.Scheme = "tarnwick";
  p.SchemeTitle = "URL:Tarnwick Rarid";
  p.RunValue = "Tarnwick";
  p.RunOnceValue = "TarnwickProxyRestore";
  p.GuardDir = "/opt/Tarnwick";
  p.GuardExe = "tarnwick-guard";
  p.ServiceName = "TarnwickGuard";
  p.ServiceDisplay = "Tarnwick Rarid Guard";
  // Made from Name, which therefore has to be set before this line.
  p.ServiceDescription = texts::serviceDescription(p.Name);
  p.PipeName = "/run/TarnwickGuard.sock";
  p.GuardErrorFile = "tarnwick-guard-error.txt";
  p.GuardSetup = "";
  p.TunAdapter = "tarnwick0";
  p.TunAdapterAlt = "tarnwick1";
  p.TunAdapterLegacy = "tarnwick";
  p.WFPProvider = "Tarnwick Rarid";
  p.WFPSession = "Tarnwick Rarid kill switch";
  p.WFPRulePrefix = "Tarnwick Rarid: ";
  // The dev ports lie 100 higher, 17180 and 17181, so the two editions do not ask for the same
  // ones.
  p.SocksPort = 17080;
  p.HTTPPort = 17081;
  p.MirrorDir = "";
  p.GiteaFallback = true;
  p.UpdatePrefix = "tarnwick-update-v1\n";
  p.ManifestPrefix = "tarnwick-manifest-v1\n";
  p.PublicKeyFile = "ci/update.pub";
  p.SignKeyEnv = "TARNWICK_SIGN_KEY";
  p.NftTable = "tarnwick";
  return p;
}

Passport makeDev() {
  Passport p;
  p.Channel = "dev";
  p.Name = "Tarnwick Rarid Dev";
  p.ExeName = "Tarnwick-Dev";
  p.SetupName = "Tarnwick-Dev-Setup.exe";
  p.InstallDir = "Tarnwick Rarid Dev";
  p.UninstallKey = "Tarnwick RaruzTarnwick Rarid Dev";
  p.DataDir = "Tarnwick Dev";
  p.InstanceID = "app.tarnwick.desktop.dev";
  p.Scheme = "tarnwick-dev";
  p.SchemeTitle = "URL:Tarnwick Rarid Dev";
  p.RunValue = "Tarnwick Dev";
  p.RunOnceValue = "TarnwickDevProxyRestore";
  p.GuardDir = "/opt/Tarnwick Dev";
  // The one value equal in both passports; GuardDir is what tells the two programs apart. A field
  // added to one passport needs its own value in the other.
  p.GuardExe = "tarnwick-guard";
  p.ServiceName = "TarnwickDevGuard";
  p.ServiceDisplay = "Tarnwick Rarid Dev Guard";
  p.ServiceDescription = texts::serviceDescription(p.Name);
  p.PipeName = "/run/TarnwickDevGuard.sock";
  p.GuardErrorFile = "tarnwick-dev-guard-error.txt";
  p.GuardSetup = "Tarnwick-Dev-Guard-Setup";
  p.TunAdapter = "tarnwickdev0";
  p.TunAdapterAlt = "tarnwickdev1";
  p.TunAdapterLegacy = "tarnwick-dev";
  p.WFPProvider = "Tarnwick Rarid Dev";
  p.WFPSession = "Tarnwick Rarid Dev kill switch";
  p.WFPRulePrefix = "Tarnwick Rarid Dev: ";
  p.SocksPort = 17180;
  p.HTTPPort = 17181;
  p.MirrorDir = "dev";
  p.GiteaFallback = false;
  p.UpdatePrefix = "tarnwick-dev-update-v1\n";
  p.ManifestPrefix = "tarnwick-dev-manifest-v1\n";
  p.PublicKeyFile = "ci/update-dev.pub";
  p.SignKeyEnv = "TARNWICK_DEV_SIGN_KEY";
  p.NftTable = "tarnwick_dev";
  return p;
}

}  // namespace

const Passport& Release() {
  // The first call builds it, even when several threads race or a static initialiser elsewhere
  // asks early.
  static const Passport p = makeRelease();
  return p;
}

const Passport& Dev() {
  static const Passport p = makeDev();
  return p;
}

const Passport& PassportFor(std::string_view channel) {
  // The match is exact: "dev" gives the dev passport, while "Dev" or an unknown channel falls back
  // to release without an error.
  return channel == Dev().Channel ? Dev() : Release();
}

std::string_view BuildChannel() {
  return TW_BUILD_CHANNEL;
}

const Passport& Current() {
  // Binds to the passport itself and not to a copy, so its address equals that of Release() or
  // Dev(). The choice is made once a run.
  static const Passport& p = PassportFor(BuildChannel());
  return p;
}

bool IsDev() {
  return Current().Channel == Dev().Channel;
}

const Passport& Other() {
  // The edition this build is not, for code that has to deal with both.
  return IsDev() ? Release() : Dev();
}

}  // namespace tw::brand
