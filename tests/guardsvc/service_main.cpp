// The Guard service as the tests run it: the real service on a socket and folder the test names,
// with kill switches that hold no rules (a process test never arms a firewall on the machine)
// and an update key of the test's own. With "--netns=" it arms the real nftables kill switch, in
// that network namespace only, its programs' cgroups under "--group=" of a cgroup2 mount of its
// own at "--cgroup-mount="; with "--clock-fd=" the owner's grace runs on a manual clock the test
// moves over that descriptor; "--line-timeout-ms=" shortens the time a begun line has to end, and
// "--pending-limit=" the bytes all unfinished lines may hold together. With
// "--core=" (only together with "--netns=" and
// "--resolv-conf=") it runs the test core from that folder as its tunnel core, and the resolver
// change of a tunnel goes to the file "--resolv-conf=" names, bound over /etc/resolv.conf in the
// service's own mount namespace, never to the machine's.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brand/brand.h"
#include "guardsvc/fakes.h"
#include "guardsvc/service.h"
#include "support/support.h"
#include "util/text.h"

namespace {

using namespace tw;

// The classifier is opened here, in the machine's namespace where exec events come, before the
// process moves into the test's namespace, where every table it arms then goes.
Result<std::unique_ptr<killswitch::Programs>> EnterNamespace(const std::string& netns,
                                                             const std::string& mount,
                                                             const std::string& group,
                                                             const std::string& resolvConf) {
  // Mounts of its own, with the test's resolv.conf over the machine's when one is named.
  const Status own =
      resolvConf.empty() ? testsupport::PrivateMounts() : testsupport::BindResolvConf(resolvConf);
  if (!own.ok()) return own.error();
  if (::mount("none", mount.c_str(), "cgroup2", 0, nullptr) != 0)
    return Error("cgroup2 не смонтирована");
  auto programs = killswitch::Programs::Open({mount, group});
  if (!programs.ok()) return programs.error();
  const int fd = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return Error("не удалось войти в " + netns);
  ::close(fd);
  return programs;
}

// Lines from the test: "wait" returns once a task sleeps on the clock, a number of seconds moves
// it on; each is answered "ok" (or "timeout") once done.
void DriveClock(int fd, std::shared_ptr<ManualClock> clock) {
  std::string line;
  for (char c = 0; ::read(fd, &c, 1) == 1;) {
    if (c != '\n') {
      line += c;
      continue;
    }
    int64_t seconds = 0;
    bool done = true;
    if (line == "wait") {
      done = clock->waitForSleepers(1, Context::background().withTimeout(std::chrono::seconds(30)));
    } else if (parseInt64(line, &seconds)) {
      clock->advance(std::chrono::seconds(seconds));
    }
    line.clear();
    const std::string_view answer = done ? "ok\n" : "timeout\n";
    if (::write(fd, answer.data(), answer.size()) != ssize_t(answer.size())) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The test core's files, made only for a service that runs it; they outlive the options that
  // point into them.
  std::optional<core::MemoryBundle> bundle;
  guardsvc::ServiceOptions o;
  std::string key, netns, cgroupMount, group = "tw-guard-test", coreDir, resolvConf;
  int64_t clockFd = -1;
  bool compatCore = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (!startsWith(arg, name)) return std::nullopt;
      return std::string(arg.substr(name.size()));
    };
    int64_t id = 0;
    if (auto v = value("--socket=")) o.socketPath = *v;
    if (auto v = value("--folder=")) o.logFolder = *v;
    if (auto v = value("--image=")) o.server.imagePath = *v;
    if (auto v = value("--version=")) o.server.version = *v;
    if (auto v = value("--key=")) key = *v;
    if (auto v = value("--netns=")) netns = *v;
    if (auto v = value("--cgroup-mount=")) cgroupMount = *v;
    if (auto v = value("--group=")) group = *v;
    if (auto v = value("--clock-fd=")) parseInt64(*v, &clockFd);
    if (auto v = value("--core=")) coreDir = *v;
    if (auto v = value("--resolv-conf=")) resolvConf = *v;
    // The compatibility core (our launcher over v2ray) as the tunnel core in place of the test
    // core.
    if (arg == "--compat-core") compatCore = true;
    // The roots that trust the test servers' certificate, which the cores get from the service.
    if (auto v = value("--cert-file=")) ::setenv("SSL_CERT_FILE", v->c_str(), 1);
    if (auto v = value("--line-timeout-ms="); v && parseInt64(*v, &id))
      o.lineTimeout = std::chrono::milliseconds(id);
    if (auto v = value("--pending-limit="); v && parseInt64(*v, &id)) o.pendingLimit = size_t(id);
    if (auto v = value("--allow-uid="); v && parseInt64(*v, &id))
      o.allowUids.push_back(uint32_t(id));
  }
  o.server.edition = brand::Release();
  // A tunnel points the resolver at itself: only where the resolver is the test's own.
  if (!coreDir.empty() && (netns.empty() || resolvConf.empty())) {
    std::fprintf(stderr, "--core= требует --netns= и --resolv-conf=\n");
    return 2;
  }
  if (!coreDir.empty()) {
    bundle = compatCore ? testsupport::CompatCoreBundle() : testsupport::TestCoreBundle();
    o.server.coreFiles = std::make_shared<core::Files>(coreDir, *bundle);
  }
  std::unique_ptr<killswitch::Programs> programs;
  if (netns.empty()) {
    o.server.killSwitches = std::make_shared<guardsvc::test::FakeKillSwitches>();
  } else {
    auto entered = EnterNamespace(netns, cgroupMount, group, resolvConf);
    if (!entered.ok()) {
      std::fprintf(stderr, "%s\n", entered.error().text().c_str());
      return 2;
    }
    programs = std::move(*entered);
    o.server.killSwitches = guardsvc::NftKillSwitches(o.server.edition, *programs);
  }
  if (clockFd >= 0) {
    auto clock = std::make_shared<ManualClock>();
    o.server.clock = clock;
    std::thread(DriveClock, int(clockFd), clock).detach();
  }
  o.server.feed =
      update::MakeFeed({o.server.version, "", "", "http://127.0.0.1:9", key}, brand::Release());
  return guardsvc::RunService(std::move(o));
}
