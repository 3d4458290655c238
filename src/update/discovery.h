// Release discovery: the newest signed build of the channel and where to download it, the
// release history, and the published signature of a version. The signed manifest on the mirrors
// comes first, asked of every mirror at once; the release API of the release edition is the
// fallback. Every request goes through the caller's client, with its proxy and time limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ojson/ojson.h"
#include "update/feed.h"
#include "update/manifest.h"
#include "util/context.h"
#include "util/http.h"
#include "util/result.h"

namespace tw::update {

// The code of the "HTTP 404" error, which callers take as "nothing there".
inline constexpr const char* kNotFoundCode = "update.notfound";

// An available update.
struct Info {
  std::string Version;
  std::string Changelog;  // plain text
  bool Forced = false;
  int64_t Size = 0;                  // 0 when the source gives none
  std::vector<std::string> exeURLs;  // in order of preference
  std::string sig;                   // from the manifest; empty for an offer of the release API
  std::string sigURL;                // the signature asset of an offer of the release API
};
// What the interface sees: version, changelog, forced, size.
ojson::Value ToJson(const Info& info);

// A GET whose answer is status 200, with the body read up to maxBody bytes (the rest is not
// fetched). Only an address on the release API's host carries the API token; the client drops
// it on a redirect to another host. Any other status is "HTTP 404" (kNotFoundCode) or "HTTP %d".
Result<http::Response> get(const Context& ctx, const http::Client& client, const Feed& feed,
                           const std::string& url, size_t maxBody);
// The same, for a body that goes to onBody piece by piece instead of into memory; onHead sees
// the 200 answer's head first. Either ends the transfer, without an error, by returning false.
Result<http::Response> getStream(const Context& ctx, const http::Client& client, const Feed& feed,
                                 const std::string& url,
                                 std::function<bool(const http::Response&)> onHead,
                                 std::function<bool(std::string_view)> onBody);

// The verified manifest of one mirror.
Result<Manifest> manifestFrom(const Context& ctx, const http::Client& client, const Feed& feed,
                              const std::string& mirror);

struct Fetched {
  Manifest manifest;
  std::vector<std::string> mirrors;  // those that delivered first, each group in list order
};
// Asks every mirror at once for 6 s at most; a manifest from a mirror earlier in the list wins
// when it comes within 1.2 s of the first one received.
Result<Fetched> fetchManifest(const Context& ctx, const http::Client& client, const Feed& feed);

// A newer build for the channel, nothing when there is none (or no channel), an error when no
// source answered.
Result<std::optional<Info>> Check(const Context& ctx, const http::Client& client, const Feed& feed,
                                  const std::string& current);
// The newest releases, at most limit of them from the manifest.
Result<std::vector<ReleaseNote>> FetchReleases(const Context& ctx, const http::Client& client,
                                               const Feed& feed, int limit);
// The published signature text of the program's executable of the version, trimmed.
Result<std::string> Signature(const Context& ctx, const http::Client& client, const Feed& feed,
                              const std::string& version);

// Body limits.
inline constexpr size_t kMaxManifest = size_t{2} << 20;
inline constexpr size_t kMaxRelease = size_t{4} << 20;
inline constexpr size_t kMaxReleaseList = size_t{8} << 20;
inline constexpr size_t kMaxSignature = 4096;

}  // namespace tw::update
