/*
 * Runs the service's self-update and keeps it apart from other work. Callers hold a Work from
 * begin() while they arm or start something, and run() goes ahead only when no Work is alive. The
 * counter and the updating flag share one mutex, so neither side can slip past the other. After a
 * successful swap the flag stays set until the process ends.
 */
#include "guardsvc/selfupdate.h"

#include <unistd.h>

#include "guardsvc/texts.h"
#include "guardsvc/updateblock.h"
#include "update/signatures.h"
#include "update/version.h"
#include "util/hash.h"

namespace tw::guardsvc {

namespace {

Error rejected() {
  return Error(texts::kUpdateRejected, kUpdateRejectedCode);
}

}  // namespace

SelfUpdate::Work::~Work() {
  // A moved-from Work holds null, so each successful begin() is counted down exactly once.
  if (!s_) return;
  std::lock_guard lock(s_->mu_);
  --s_->working_;
}

Result<SelfUpdate::Work> SelfUpdate::begin(const char* refusal) {
  std::lock_guard lock(mu_);
  if (updating_) return Error(refusal);
  ++working_;
  return Work(this);
}

// Only for failures after run() has set the flag: clearing it lets work begin again and a later
// update be tried.
Status SelfUpdate::refuse(Error e) {
  std::lock_guard lock(mu_);
  updating_ = false;
  return e;
}

Status SelfUpdate::run(const Request& req, const std::function<bool()>& holds) {
  if (!update::Enabled(o_.feed)) return Error(texts::kNoUpdateKey);
  if (!update::IsNewer(o_.feed, o_.version, req.version)) return Error(texts::kNotNewer);
  {
    std::lock_guard lock(mu_);
    // holds() runs with mu_ locked, so it must not call begin() or destroy a Work; the mutex is
    // not recursive.
    if (updating_ || working_ > 0 || holds()) return Error(texts::kBusy);
    updating_ = true;
  }
  if (!ValidProgramPath(req.path)) return refuse(rejected());
  auto bytes = ReadUpdateFile(req.path);
  if (!bytes.ok()) return refuse(bytes.error());
  // The sum is taken over the bytes in memory, and those same bytes are installed, so changing the
  // client's file after the read has no effect.
  if (Status v = update::VerifySum(o_.feed, sha256(*bytes), req.version, req.sig); !v.ok()) {
    if (o_.log) o_.log->write(fmt::format(texts::kSelfUpdateRefused, v.error().text()));
    return refuse(rejected());
  }
  if (Status st = SwapExecutable(o_.imagePath, *bytes); !st.ok()) return refuse(st.error());
  // Still updating: nothing may be armed or started before the process ends and the service
  // manager starts the new executable.
  if (o_.log) o_.log->write(fmt::format(texts::kSelfUpdated, o_.version, req.version));
  // The exit waits for kExitDelay in a task, so run() can return its success first.
  tasks_.spawn([exit = o_.exit](const Context& ctx) {
    if (!ctx.sleep(kExitDelay)) return;
    if (exit) {
      exit(1);
    } else {
      ::_exit(1);
    }
  });
  return {};
}

}  // namespace tw::guardsvc
