/*
 * Makes the Feed that the update code works from and answers which channels it offers. BuildFeed
 * sends the compiled-in settings and the edition in force through MakeFeed, which settles whether
 * the release API may be used. Mirrors and Enabled read the finished feed and split the mirror
 * setting anew on each call.
 */
#include "update/feed.h"

#include "update/build_settings.h"
#include "util/text.h"

namespace tw::update {

Settings BuildSettings() {
  return Settings{std::string(build::kVersion), std::string(build::kAPIBase),
                  std::string(build::kToken), std::string(build::kMirrors),
                  std::string(build::kPublicKey)};
}

Feed MakeFeed(Settings settings, const brand::Passport& edition,
              std::shared_ptr<TimeSource> clock) {
  // Enabled counts an empty APIBase as no channel, so such an edition needs at least one mirror.
  if (!edition.GiteaFallback) {
    settings.APIBase.clear();
    settings.Token.clear();
  }
  if (!clock) clock = std::make_shared<RealClock>();
  return Feed{std::move(settings), edition, std::move(clock)};
}

Feed BuildFeed(std::shared_ptr<TimeSource> clock) {
  return MakeFeed(BuildSettings(), brand::Current(), std::move(clock));
}

namespace {

// "a/x/ , ,b//" gives "a/x" and "b".
std::vector<std::string> mirrorBases(std::string_view setting) {
  std::vector<std::string> out;
  for (const std::string& part : split(setting, ",")) {
    std::string_view m = trimView(part);
    while (!m.empty() && m.back() == '/') m.remove_suffix(1);
    if (!m.empty()) out.emplace_back(m);
  }
  return out;
}

}  // namespace

std::vector<std::string> Mirrors(const Feed& feed) {
  std::vector<std::string> out = mirrorBases(feed.build.Mirrors);
  if (!feed.edition.MirrorDir.empty())
    for (std::string& m : out) m += "/" + feed.edition.MirrorDir;
  return out;
}

// The split list is tested, not the raw setting, so one holding just commas and blanks counts as
// no mirror.
bool Enabled(const Feed& feed) {
  return (!feed.build.APIBase.empty() || !mirrorBases(feed.build.Mirrors).empty()) &&
         !feed.build.PublicKey.empty();
}

}  // namespace tw::update
