#include "app/guardctl.h"

#include <fmt/format.h>

#include "app/texts.h"
#include "desktop/process.h"
#include "update/discovery.h"
#include "update/version.h"
#include "util/http.h"

namespace tw::app {

namespace {

// The first protocol that can replace its own executable.
constexpr int kSelfUpdateProto = 5;

}  // namespace

GuardControl::GuardControl(guardsvc::Client& client, update::Feed feed, GuardContext& app,
                           std::string selfPath)
    : client_(client), feed_(std::move(feed)), app_(app), selfPath_(std::move(selfPath)) {}

void GuardControl::updateGuard(const Context& ctx, std::chrono::milliseconds limit,
                               const std::function<void(std::string)>& progress) {
  std::lock_guard hold(guardUpdate_);
  if (!update::Enabled(feed_) || !feed_.edition.GuardSetup.empty()) return;
  if (!client_.Status().answered) return;
  const guardsvc::GuardInfo info = client_.Info();
  const std::string& version = feed_.build.Version;
  if (info.proto < kSelfUpdateProto || !update::IsNewer(feed_, info.version, version)) return;
  if (progress) progress(texts::kGuardUpdating);
  app_.log(fmt::format(texts::kGuardUpdateStart, info.version, version));
  const std::string exe = selfPath_.empty() ? desktop::exePath() : selfPath_;
  if (exe.empty()) return;
  http::Options o;
  o.timeout = limit;
  o.followRedirects = true;
  http::Client direct(o);
  auto sig = update::Signature(ctx.withTimeout(limit), direct, feed_, version);
  if (!sig.ok()) {
    app_.log(std::string(texts::kGuardNoSignature) + sig.error().text());
    return;
  }
  if (Status s = client_.SelfUpdate(exe, version, sig.value()); !s.ok()) {
    app_.log(std::string(texts::kGuardUpdateFailed) + s.error().text());
    return;
  }
  app_.log(std::string(texts::kGuardUpdated) + version);
}

void GuardControl::refreshGuard(const Context& ctx) {
  if (app_.connState() != "disconnected") return;
  updateGuard(ctx, kRefreshLimit, nullptr);
}

void GuardControl::guardBeforeTun(const Context& ctx,
                                  const std::function<void(std::string)>& progress) {
  updateGuard(ctx, kBeforeTunLimit, progress);
}

}  // namespace tw::app
