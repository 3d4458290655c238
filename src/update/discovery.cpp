/*
 * Finds what can be installed by asking the mirrors first and the release API second. Check and
 * FetchReleases both start with fetchManifest and turn to the API only when no mirror gave an
 * accepted manifest and an API base is configured. Signature tries the mirrors one after another
 * before it looks up the release by its tag. Requests are built by requestFor and judged by
 * statusChecked, so the token and status rules each live in one place. API answers are decoded
 * through the ojson tables into Release and Asset records, then reduced to the same Info and
 * ReleaseNote types the manifest path fills.
 */
#include "update/discovery.h"

#include <array>
#include <chrono>
#include <span>
#include <variant>

#include "update/fields.h"
#include "update/texts.h"
#include "update/version.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/tasks.h"
#include "util/text.h"
#include "util/weburl.h"

namespace tw::update {

namespace {

using namespace std::chrono_literals;

constexpr auto kManifestLimit = 6s;
// Counted from the first accepted manifest, not from the start. If that one comes after 5.5 s, the
// 6 s limit ends the remaining requests before the grace would at 6.7 s.
constexpr auto kGrace = 1200ms;
constexpr auto kSignatureLimit = 5s;

http::Request requestFor(const Feed& feed, const std::string& url) {
  http::Request r;
  r.url = url;
  const Settings& s = feed.build;
  // The comparison is by host alone, so an asset link taken from an API answer also gets the token
  // when it lies on that host.
  if (!s.Token.empty() && !s.APIBase.empty() && hostOf(url) == hostOf(s.APIBase))
    r.headers.emplace_back("Authorization", "token " + s.Token);
  return r;
}

// A transport error passes through unchanged. 404 gets a code of its own because offerFromApi must
// tell "no release yet" from a failing server.
Result<http::Response> statusChecked(Result<http::Response> resp) {
  if (!resp.ok()) return resp.error();
  if (resp->status == 404) return Error(texts::httpStatus(404), kNotFoundCode);
  if (resp->status != 200) return Error(texts::httpStatus(resp->status));
  return resp;
}

// As the head callback it ends a transfer without raising an error, so the real status still
// reaches statusChecked.
bool isOk(const http::Response& head) {
  return head.status == 200;
}

// --- the release API's records ----------------------------------------------------------------

struct Asset {
  std::string name;
  int64_t size = 0;
  std::string url;
};

struct Release {
  std::string tag;
  std::string body;
  bool draft = false;
  std::string publishedAt;
  std::vector<Asset> assets;
};

// The list of releases the API answers with, as the member of a record of its own, so that a
// fault in it is told as in any record.
struct ReleaseList {
  std::vector<Release> releases;
};

}  // namespace

}  // namespace tw::update

namespace tw::ojson {

// Read only: the members the program takes, under the API's own names.
template <>
struct Table<update::Asset> {
  // The table is a function-local static because the returned span only points at it and must stay
  // valid after the call.
  static std::span<const Field<update::Asset, std::string, int64_t>> fields() {
    static const auto kFields = std::to_array<Field<update::Asset, std::string, int64_t>>({
        {"name", &update::Asset::name},
        {"size", &update::Asset::size},
        {"browser_download_url", &update::Asset::url},
    });
    return kFields;
  }
};

template <>
struct Table<update::Release> {
  using F = Field<update::Release, std::string, bool, std::vector<update::Asset>>;
  static std::span<const F> fields() {
    static const auto kFields = std::to_array<F>({
        {"tag_name", &update::Release::tag},
        {"body", &update::Release::body},
        {"draft", &update::Release::draft},
        {"published_at", &update::Release::publishedAt},
        {"assets", &update::Release::assets},
    });
    return kFields;
  }
};

// The specializations must be declared before the decode functions below first use them, which is
// why the unnamed namespace is closed above and opened again afterwards.
template <>
struct Table<update::ReleaseList> {
  using F = Field<update::ReleaseList, std::vector<update::Release>>;
  static std::span<const F> fields() {
    static const auto kFields = std::to_array<F>({{"releases", &update::ReleaseList::releases}});
    return kFields;
  }
};

}  // namespace tw::ojson

namespace tw::update {

namespace {

Result<Release> decodeRelease(std::string_view body) {
  auto v = ojson::Decode(body);
  if (!v.ok()) return v.error();
  return ojson::ReadRecord<Release>(*v);
}

// Wraps the decoded value before reading it: [{"tag_name":"v1.2.0"}] is read as
// {"releases":[{"tag_name":"v1.2.0"}]}.
Result<std::vector<Release>> decodeReleases(std::string_view body) {
  auto v = ojson::Decode(body);
  if (!v.ok()) return v.error();
  auto list = ojson::ReadRecord<ReleaseList>(ojson::Object{{"releases", std::move(v).value()}});
  if (!list.ok()) return list.error();
  return std::move(list->releases);
}

// Drops a single lower-case v: "v1.4.0" gives "1.4.0", while "V1.4.0" stays as it is. A bare "v"
// gives an empty version, which historyFromApi skips.
std::string withoutV(std::string_view tag) {
  if (startsWith(tag, "v")) tag.remove_prefix(1);
  return std::string(tag);
}

// The release notes without their leading blank characters and the "[FORCE]" marker of a
// mandatory release.
struct Body {
  bool forced = false;
  std::string rest;
};
// The marker counts only at the start and in this exact case. " \n[FORCE]\nFixes" gives forced
// with the rest "\nFixes"; the blank characters after the marker stay, so historyFromApi trims
// them itself.
Body splitBody(std::string_view body) {
  size_t start = body.find_first_not_of(" \t\r\n");
  // A body of blanks only gives npos, and remove_prefix past the end is undefined, so the whole
  // length is removed instead.
  body.remove_prefix(start == std::string_view::npos ? body.size() : start);
  constexpr std::string_view kForce = "[FORCE]";
  Body b;
  if (startsWith(body, kForce)) {
    b.forced = true;
    body.remove_prefix(kForce.size());
  }
  b.rest = std::string(body);
  return b;
}

// --- the mirrors ------------------------------------------------------------------------------

struct Answer {
  // The mirror's place in the list, needed because answers arrive in any order while preference
  // follows the list.
  size_t index = 0;
  Result<Manifest> manifest = Error("");
};
// Carries no data: its arrival is the signal. Sharing the channel with the answers lets the loop
// in fetchManifest wait for both at one point.
struct GraceOver {};
using Event = std::variant<Answer, GraceOver>;

// The lowest index is the most preferred mirror, so this is the best manifest so far, not the
// earliest received.
std::optional<size_t> firstHeld(const std::vector<std::optional<Manifest>>& got) {
  for (size_t i = 0; i < got.size(); i++)
    if (got[i]) return i;
  return std::nullopt;
}

// Tells whether a better manifest can still come. With only the second mirror's manifest held, it
// is false while the first is pending and true once that has failed; for index 0 it is true at
// once.
bool allFailedBefore(const std::vector<bool>& failed, size_t index) {
  for (size_t i = 0; i < index; i++)
    if (!failed[i]) return false;
  return true;
}

// Mirrors that did not deliver are kept as later choices for the download, including those that
// were merely cut short. With A, B, C and a manifest from C alone, the order is C, A, B.
std::vector<std::string> reordered(const std::vector<std::string>& mirrors,
                                   const std::vector<std::optional<Manifest>>& got) {
  std::vector<std::string> out;
  for (size_t i = 0; i < mirrors.size(); i++)
    if (got[i]) out.push_back(mirrors[i]);
  for (size_t i = 0; i < mirrors.size(); i++)
    if (!got[i]) out.push_back(mirrors[i]);
  return out;
}

Result<std::optional<Info>> offerFromApi(const Context& ctx, const http::Client& client,
                                         const Feed& feed, const std::string& current) {
  auto resp = get(ctx, client, feed, feed.build.APIBase + "/releases/latest", kMaxRelease);
  if (!resp.ok()) {
    // A missing latest release means there is nothing to offer, not that the check failed.
    if (resp.error().is(kNotFoundCode)) return std::optional<Info>();
    return resp.error();
  }
  auto release = decodeRelease(resp->body);
  if (!release.ok()) return release.error();
  std::string version = withoutV(release->tag);
  if (!IsNewer(feed, current, version)) return std::optional<Info>();
  Info info;
  info.Version = version;
  Body body = splitBody(release->body);
  info.Forced = body.forced;
  info.Changelog = CleanChangelog(body.rest);
  const std::string& exe = feed.edition.ExeName;
  for (const Asset& a : release->assets) {
    if (a.name == exe) {
      info.exeURLs = {a.url};
      info.Size = a.size;
    } else if (a.name == exe + ".sig") {
      info.sigURL = a.url;
    }
  }
  // Both links are required: sig stays empty on this path, so Download has to fetch the signature
  // from sigURL.
  if (info.exeURLs.empty() || info.sigURL.empty())
    return Error(texts::releaseLacksAssets(release->tag, exe));
  return std::optional<Info>(std::move(info));
}

// The limit is only passed on in the query and not enforced on the answer. Drafts and releases
// without a version are left out, so fewer entries may come back.
Result<std::vector<ReleaseNote>> historyFromApi(const Context& ctx, const http::Client& client,
                                                const Feed& feed, int limit) {
  auto resp = get(ctx, client, feed,
                  feed.build.APIBase + "/releases?limit=" + std::to_string(limit), kMaxReleaseList);
  if (!resp.ok()) return resp.error();
  auto releases = decodeReleases(resp->body);
  if (!releases.ok()) return releases.error();
  std::vector<ReleaseNote> out;
  for (const Release& r : *releases) {
    std::string version = withoutV(r.tag);
    if (r.draft || version.empty()) continue;
    out.push_back(
        {version, formatDate(r.publishedAt), CleanChangelog(trim(splitBody(r.body).rest))});
  }
  return out;
}

// The first signature text a mirror gives; the last request error, or none when every mirror
// answered without one.
struct MirrorSignature {
  std::string text;
  std::optional<Error> error;
};
MirrorSignature signatureFromMirrors(const Context& ctx, const http::Client& client,
                                     const Feed& feed, const std::string& version) {
  MirrorSignature out;
  for (const std::string& m : Mirrors(feed)) {
    // Each mirror gets its own 5 s, so three silent ones can take about 15 s in all.
    Context limited = ctx.withTimeout(kSignatureLimit);
    auto resp = get(limited, client, feed, m + "/v" + version + "/" + feed.edition.ExeName + ".sig",
                    kMaxSignature);
    if (!resp.ok()) {
      // The error outlives a later blank answer: if the first mirror fails and the second answers
      // with nothing, the caller still sees the first one's error.
      out.error = resp.error();
      continue;
    }
    std::string text = trim(resp->body);
    if (!text.empty()) {
      out.text = std::move(text);
      return out;
    }
  }
  return out;
}

}  // namespace

std::span<const InfoField> InfoFields() {
  static const auto kFields = std::to_array<InfoField>({
      {"version", &Info::Version},
      {"changelog", &Info::Changelog},
      {"forced", &Info::Forced},
      {"size", &Info::Size},
  });
  return kFields;
}

ojson::Value ToJson(const Info& info) {
  return ojson::WriteRecord(info);
}

Result<http::Response> get(const Context& ctx, const http::Client& client, const Feed& feed,
                           const std::string& url, size_t maxBody) {
  http::Request r = requestFor(feed, url);
  r.maxBody = maxBody;
  r.onHead = isOk;  // the body of an error answer is not read
  return statusChecked(client.send(ctx, r));
}

Result<http::Response> getStream(const Context& ctx, const http::Client& client, const Feed& feed,
                                 const std::string& url,
                                 std::function<bool(const http::Response&)> onHead,
                                 std::function<bool(std::string_view)> onBody) {
  http::Request r = requestFor(feed, url);
  // A download is bounded by the caller's context and the stall watchdog, not by one time-out.
  r.wholeTimeout = false;
  r.bodyLimit = static_cast<size_t>(-1);
  // The caller's callback sees only a 200 head, so fetchBody does not open or truncate its file
  // for an error page. An empty callback accepts the head.
  r.onHead = [onHead = std::move(onHead)](const http::Response& head) {
    return isOk(head) && (!onHead || onHead(head));
  };
  r.onBody = std::move(onBody);
  // A transfer stopped by a callback does not come back as an error, so the caller must remember
  // its own reason, as fetchBody does with failure.
  return statusChecked(client.send(ctx, r));
}

// A manifest that OpenManifest rejects is an error just like a failed request, so fetchManifest
// passes over that mirror and can use another.
Result<Manifest> manifestFrom(const Context& ctx, const http::Client& client, const Feed& feed,
                              const std::string& mirror) {
  auto resp = get(ctx, client, feed, mirror + "/latest.json", kMaxManifest);
  if (!resp.ok()) return resp.error();
  return OpenManifest(feed, resp->body, true);
}

Result<Fetched> fetchManifest(const Context& ctx, const http::Client& client, const Feed& feed) {
  const std::vector<std::string> mirrors = Mirrors(feed);
  if (mirrors.empty()) return Error(texts::kNoMirrors);
  const size_t n = mirrors.size();
  // Room for every answer and the grace signal: no task ever waits to deliver.
  tw::Channel<Event> events(n + 1);
  // Declared after the channel and the mirror list, which the tasks use by reference, so the group
  // is destroyed before them.
  TaskGroup tasks(ctx.withTimeout(kManifestLimit));
  for (size_t i = 0; i < n; i++)
    tasks.spawn([&, i](const Context& c) {
      events.trySend(Answer{i, manifestFrom(c, client, feed, mirrors[i])});
    });
  Timer grace;
  bool graceArmed = false;

  std::vector<std::optional<Manifest>> got(n);
  std::vector<bool> failed(n, false);
  std::vector<std::string> lines;
  // Every task answers, at the latest when the 6 s limit ends its request.
  for (size_t received = 0; received < n; received++) {
    std::optional<Event> ev = events.receive();
    if (!ev || std::holds_alternative<GraceOver>(*ev)) break;
    Answer& a = std::get<Answer>(*ev);
    if (!a.manifest.ok()) {
      failed[a.index] = true;
      lines.push_back(hostOf(mirrors[a.index]) + ": " + a.manifest.error().text());
    } else {
      got[a.index] = std::move(*a.manifest);
      // Only the first manifest starts the timer; restarting it for later ones would stretch the
      // wait.
      if (!graceArmed) {
        graceArmed = true;
        grace = Timer(feed.time(), tasks, kGrace,
                      [&events](const Context&) { events.trySend(GraceOver{}); });
      }
    }
    // Checked after failures too. If B delivers at 0.3 s and A, listed before it, fails at 0.5 s,
    // the loop ends then instead of waiting for the grace to pass at 1.5 s.
    if (auto best = firstHeld(got); best && allFailedBefore(failed, *best)) break;
  }
  grace.stop();
  tasks.cancel();  // requests still running end here, before their results are dropped

  auto best = firstHeld(got);
  if (!best) return Error(join(lines, "; "));
  // Moving the manifest out leaves its optional engaged, so reordered still counts that mirror
  // among those that delivered.
  return Fetched{std::move(*got[*best]), reordered(mirrors, got)};
}

Result<std::optional<Info>> Check(const Context& ctx, const http::Client& client, const Feed& feed,
                                  const std::string& current) {
  if (!Enabled(feed)) return std::optional<Info>();
  auto fetched = fetchManifest(ctx, client, feed);
  if (fetched.ok()) {
    const Manifest& m = fetched->manifest;
    // An accepted manifest settles the question: when it is not newer, the release API is not
    // asked.
    if (!IsNewer(feed, current, m.Version)) return std::optional<Info>();
    Info info;
    info.Version = m.Version;
    info.Changelog = CleanChangelog(m.Notes);
    info.Forced = m.Forced;
    info.Size = m.Size;
    info.sig = m.Sig;
    for (const std::string& mirror : fetched->mirrors) info.exeURLs.push_back(mirror + "/" + m.Exe);
    return std::optional<Info>(std::move(info));
  }
  if (feed.build.APIBase.empty()) return fetched.error();
  return offerFromApi(ctx, client, feed, current);
}

Result<std::vector<ReleaseNote>> FetchReleases(const Context& ctx, const http::Client& client,
                                               const Feed& feed, int limit) {
  if (!Enabled(feed)) return Error(texts::kNoChannel);
  auto fetched = fetchManifest(ctx, client, feed);
  if (fetched.ok()) {
    const Manifest& m = fetched->manifest;
    // The current release goes in before the limit is looked at, so even a limit of 0 gives one
    // entry. A limit of 3 gives it and up to two from History.
    std::vector<ReleaseNote> out{{m.Version, m.Date, CleanChangelog(m.Notes)}};
    for (const ReleaseNote& n : m.History) {
      // Compared as signed numbers, since a negative limit would turn into a huge unsigned one and
      // let the whole history through.
      if (static_cast<int64_t>(out.size()) >= limit) break;
      out.push_back({n.Version, n.Date, CleanChangelog(n.Notes)});
    }
    return out;
  }
  if (feed.build.APIBase.empty()) return fetched.error();
  return historyFromApi(ctx, client, feed, limit);
}

// The version is expected without its v, as both the mirror path and the tag path add one: "1.4.0"
// is looked up under v1.4.0.
Result<std::string> Signature(const Context& ctx, const http::Client& client, const Feed& feed,
                              const std::string& version) {
  if (!Enabled(feed)) return Error(texts::kNoChannelInBuild);
  MirrorSignature fromMirrors = signatureFromMirrors(ctx, client, feed, version);
  if (!fromMirrors.text.empty()) return fromMirrors.text;
  if (feed.build.APIBase.empty()) {
    // With no API to ask, a real request error says more than the general text, which is left for
    // when no mirror reported one.
    if (fromMirrors.error) return *fromMirrors.error;
    return Error(texts::kNoMirrors);
  }
  auto resp =
      get(ctx, client, feed, feed.build.APIBase + "/releases/tags/v" + version, kMaxRelease);
  if (!resp.ok()) return resp.error();
  auto release = decodeRelease(resp->body);
  if (!release.ok()) return release.error();
  for (const Asset& a : release->assets) {
    if (a.name != feed.edition.ExeName + ".sig") continue;
    auto sig = get(ctx, client, feed, a.url, kMaxSignature);
    if (!sig.ok()) return sig.error();
    return trim(sig->body);
  }
  return Error(texts::releaseLacksSignature(release->tag));
}

}  // namespace tw::update
