// The update feed: the build's channel settings, the edition they serve and the clock its
// timers run on. Every operation of the update component takes one; a test makes its own with
// its stand-ins' addresses and a key pair of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brand/brand.h"
#include "util/clock.h"

namespace tw::update {

// Fixed when the program is built; empty when not given.
struct Settings {
  std::string Version;    // the running build's version
  std::string APIBase;    // release API: "https://host/api/v1/repos/OWNER/REPO", no trailing "/"
  std::string Token;      // the release API's access token; sent to the API's host only
  std::string Mirrors;    // mirror base addresses separated by ","
  std::string PublicKey;  // the Ed25519 key every manifest and file is checked with, Base64
};

// The values this program was built with.
Settings BuildSettings();

// The most a download whose size nobody states may bring: far above a build's size, and still
// a bound on what an endless answer can put on the disk.
inline constexpr int64_t kDownloadCeiling = int64_t(256) << 20;

struct Feed {
  Settings build;
  brand::Passport edition;
  std::shared_ptr<TimeSource> clock;  // the grace timer and the stall watchdog
  int64_t downloadCeiling = kDownloadCeiling;

  TimeSource& time() const { return *clock; }
};

// An edition without the release-API fallback forgets the API and its token here, so it asks
// its mirrors only. Without a clock the real one is used.
Feed MakeFeed(Settings settings, const brand::Passport& edition,
              std::shared_ptr<TimeSource> clock = nullptr);
// The build's settings for the edition in force.
Feed BuildFeed(std::shared_ptr<TimeSource> clock = nullptr);

// Mirror base addresses in order of preference: the setting split at ",", each trimmed and
// without trailing "/", empty ones dropped, and the edition's mirror folder appended.
std::vector<std::string> Mirrors(const Feed& feed);
// A channel to ask (the API or a mirror) and a key to check with.
bool Enabled(const Feed& feed);

}  // namespace tw::update
