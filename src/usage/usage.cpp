/*
 * Reports a program start to the analytics collector at most once per local day as long as the
 * stamp file can be written. The loop wakes on its clock, asks for permission, compares the stamp
 * with today's date, and only then builds and posts the event. The stamp file is the only memory
 * between turns and runs, so a restart on the same day sends nothing more.
 */
#include "usage/usage.h"

#include <ctime>

#include "appdir/appdir.h"
#include "ojson/ojson.h"
#include "util/file.h"
#include "util/text.h"

namespace tw::usage {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstTurn = 60s;
constexpr auto kTurn = 3h;
constexpr auto kSendLimit = 20s;

}  // namespace

Site Site::Build() {
  return Site{TW_USAGE_SITE, TW_USAGE_HOST};
}

std::string eventJson(const Info& info, const Site& site) {
  ojson::Object data;
  data["version"] = info.Version;
  data["channel"] = info.Channel.empty() ? std::string("stable") : info.Channel;
  data["os"] = info.OS;
  ojson::Object payload;
  payload["website"] = site.website;
  payload["hostname"] = site.hostname;
  // The channel becomes a path segment: "dev" gives "/desktop/dev", the empty channel plain
  // "/desktop".
  payload["url"] = info.Channel.empty() ? std::string("/desktop") : "/desktop/" + info.Channel;
  payload["title"] = "Tarnwick Rarid";
  payload["language"] = info.Lang;
  payload["name"] = "app-start";
  payload["data"] = std::move(data);
  ojson::Object event;
  event["type"] = "event";
  event["payload"] = std::move(payload);
  return ojson::Encode(event).valueOr("{}");
}

Status send(const Context& ctx, const Info& info, const probe::Endpoints& ep, const Site& site) {
  auto client = probe::OneShotClient(0, kSendLimit, ep);
  http::Request req;
  req.method = "POST";
  // Trailing slashes go so that the joined URL has exactly one before "s/e".
  std::string base = ep.usageCollector;
  while (!base.empty() && base.back() == '/') base.pop_back();
  req.url = base + "/s/e";
  req.headers = {
      {"Content-Type", "application/json"},
      {"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) TarnwickRaruz/" + info.Version}};
  req.body = eventJson(info, site);
  req.onHead = [](const http::Response&) { return false; };  // the body is not read
  auto resp = client->send(ctx.withTimeout(kSendLimit), req);
  if (!resp.ok()) return resp.error();
  if (resp->status >= 300) return Error(resp->statusLine());
  return okStatus();
}

std::string stampFile() {
  return appdir::Dir() + "/usage-day";
}

// The day depends on the machine's time zone: 1700000000000 is 2023-11-14 in UTC but already
// 2023-11-15 at UTC+3.
std::string localDay(int64_t unixMillis) {
  std::time_t t = static_cast<std::time_t>(unixMillis / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

void Loop(const Context& ctx, TimeSource& clock, const std::function<Info()>& info,
          const std::function<bool()>& allowed, const probe::Endpoints& ep, const Site& site) {
  // A "continue" below still sets the wait to kTurn, so a skipped turn also waits three hours.
  for (auto wait = Clock::duration(kFirstTurn); clock.sleep(ctx, wait); wait = kTurn) {
    const std::string today = localDay(clock.unixMillis());
    if (!allowed || !allowed()) continue;
    // A missing or unreadable stamp reads as empty, which equals no date, so the event is due.
    if (trim(tryReadFile(stampFile()).value_or("")) == today) continue;
    if (send(ctx, info ? info() : Info{}, ep, site).ok())
      (void)appdir::WriteAtomic(stampFile(), today);
  }
}

}  // namespace tw::usage
