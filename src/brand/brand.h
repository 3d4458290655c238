// The edition record: every name that must differ between the release and the dev edition so
// that both can be installed side by side. Values that reach the operating system are the Linux
// ones (interface names of at most 15 bytes, a socket path, a program folder).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tw::brand {

struct Passport {
  std::string Channel;
  std::string Name;
  std::string ExeName;
  std::string SetupName;
  std::string InstallDir;
  std::string UninstallKey;
  std::string DataDir;
  std::string InstanceID;
  std::string Scheme;
  std::string SchemeTitle;
  std::string RunValue;
  std::string RunOnceValue;
  std::string GuardDir;  // the Guard service's program folder (absolute on Linux)
  std::string GuardExe;
  std::string ServiceName;
  std::string ServiceDisplay;
  std::string ServiceDescription;
  std::string PipeName;  // the Guard service's Unix socket path
  std::string GuardErrorFile;
  std::string GuardSetup;
  std::string TunAdapter;
  std::string TunAdapterAlt;
  std::string TunAdapterLegacy;
  std::string WFPProvider;
  std::string WFPSession;
  std::string WFPRulePrefix;
  int64_t SocksPort = 0;
  int64_t HTTPPort = 0;
  std::string MirrorDir;
  bool GiteaFallback = false;
  // Signing prefixes: one line each, ending in a line feed, put in front of what a signature
  // covers so that a signature made for one edition or kind of file verifies for no other.
  // The signing tool reads them from here.
  std::string UpdatePrefix;
  std::string ManifestPrefix;
  std::string PublicKeyFile;
  std::string SignKeyEnv;
  std::string NftTable;  // the kill switch's nftables table
};

const Passport& Release();
const Passport& Dev();

// The record a build of the given channel runs as: Dev for "dev", otherwise Release.
const Passport& PassportFor(std::string_view channel);
// The build's channel (a build value; empty for the release build).
std::string_view BuildChannel();

// The active record, fixed by the build channel.
const Passport& Current();
bool IsDev();
// The other edition's record.
const Passport& Other();

}  // namespace tw::brand
