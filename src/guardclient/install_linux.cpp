/*
 * Runs outside programs with their output captured, asks systemctl about the service's unit,
 * starts programs through pkexec, and puts files in place whole. RunCaptured is the base: Systemd
 * and Pkexec both go through it and turn its exit code, standard error and time-out flag into
 * their own results. CopyInto and WriteInto differ just in how they fill the temporary file, and
 * putInPlace does the rest. Failures come back as values, with the system's error number wrapped
 * by sysError where there is one.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "guardclient/install.h"
#include "util/fd.h"
#include "util/syserr.h"
#include "util/text.h"

extern char** environ;

namespace tw::guardclient {

namespace {

constexpr const char* kOwnPath = "не удалось узнать путь программы";
constexpr const char* kNotRoot = "программа запущена не от имени root";
constexpr const char* kFolder = "не удалось создать папку службы";
constexpr const char* kWriting = "не удалось записать файл";
constexpr const char* kStarting = "не удалось запустить программу";
constexpr const char* kSystemctlFailed = "systemctl завершился с кодом ";
constexpr const char* kSystemctl = "/usr/bin/systemctl";
constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr auto kSystemctlLimit = std::chrono::seconds(15);
constexpr auto kStopLimit = std::chrono::seconds(10);

}  // namespace

Result<Captured> RunCaptured(const std::string& path, const std::vector<std::string>& args,
                             Clock::duration limit) {
  UniqueFd outR, outW, errR, errW;
  if (!makePipe(outR, outW) || !makePipe(errR, errW)) return sysError(kStarting, errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outW.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, errW.get(), 2);
  std::vector<std::string> words{path};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into words, which must not change or go before posix_spawn returns; the list
  // has to end with a null.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return sysError(kStarting, rc);
  // The parent's write ends must go now: while one stays open, read never reports end of file and
  // the loop runs on to the limit.
  outW.reset();
  errW.reset();

  Captured ran;
  const auto deadline = Clock::now() + limit;
  pollfd fds[2] = {{outR.get(), POLLIN, 0}, {errR.get(), POLLIN, 0}};
  std::string* sinks[2] = {&ran.out, &ran.err};
  int open = 2;
  while (open > 0) {
    // The time left is taken anew each round, so steady output cannot stretch the limit. The cast
    // cuts to whole milliseconds, so less than 1 ms left already counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      ran.timedOut = true;
      break;
    }
    const int n = ::poll(fds, 2, int(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[4096];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, size_t(got));
      } else if (got == 0 || errno != EINTR) {
        // poll skips negative descriptors, so an ended pipe neither wakes the loop again nor gets
        // counted down twice.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (ran.timedOut) {
    (void)::kill(pid, SIGTERM);
    int status = 0;
    (void)::waitpid(pid, &status, WNOHANG);
    return ran;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal becomes 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
  ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

namespace {

class Systemd final : public ServiceManager {
 public:
  explicit Systemd(const brand::Passport& p) : unit_(p.ServiceName + ".service") {}

  ServiceState state() override {
    auto r = RunCaptured(kSystemctl, {"show", "--property=LoadState,ActiveState", unit_},
                         kSystemctlLimit);
    // A run past the limit keeps the code -1, so it also ends here and reads as not installed.
    if (!r.ok() || r->code != 0) return {};
    ServiceState s;
    for (const std::string& line : split(r->out, "\n")) {
      if (line == "LoadState=loaded") s.installed = true;
      if (line == "ActiveState=active" || line == "ActiveState=activating" ||
          line == "ActiveState=reloading")
        s.running = true;
    }
    if (!s.installed) s.running = false;
    return s;
  }
  void tryStart() override { (void)systemctl({"start", "--no-block", unit_}, kSystemctlLimit); }
  void stopAndWait() override { (void)systemctl({"stop", unit_}, kStopLimit); }
  Status reload() override { return systemctl({"daemon-reload"}, kSystemctlLimit); }
  Status enableAndStart() override {
    return systemctl({"enable", "--now", unit_}, kSystemctlLimit);
  }
  Status disable() override { return systemctl({"disable", unit_}, kSystemctlLimit); }

 private:
  static Status systemctl(const std::vector<std::string>& args, Clock::duration limit) {
    auto r = RunCaptured(kSystemctl, args, limit);
    if (!r.ok()) return r.error();
    if (r->timedOut) return errDeadline();
    if (r->code == 0) return okStatus();
    const std::string why(trim(r->err));
    return Error(kSystemctlFailed + std::to_string(r->code) + (why.empty() ? "" : ": " + why));
  }
  const std::string unit_;
};

class Pkexec final : public Elevator {
 public:
  Result<Outcome> run(const std::string& file, const std::vector<std::string>& args,
                      Clock::duration limit) override {
    std::vector<std::string> all{file};
    all.insert(all.end(), args.begin(), args.end());
    auto r = RunCaptured(kPkexec, all, limit);
    if (!r.ok()) return r.error();
    return Outcome{r->code, r->err, r->timedOut};
  }
};

}  // namespace

std::shared_ptr<ServiceManager> SystemdManager(const brand::Passport& edition) {
  return std::make_shared<Systemd>(edition);
}

std::shared_ptr<Elevator> PkexecElevator() {
  return std::make_shared<Pkexec>();
}

InstallPaths SystemPaths(const brand::Passport& p) {
  InstallPaths paths;
  paths.folder = p.GuardDir;
  paths.exe = p.GuardDir + "/" + p.GuardExe;
  // The unit's file name must match the name Systemd hands to systemctl, which is ServiceName with
  // ".service".
  paths.unit = "/etc/systemd/system/" + p.ServiceName + ".service";
  paths.rule = "/etc/polkit-1/rules.d/50-" + p.ServiceName + ".rules";
  paths.dataDir = "/var/lib/" + p.ServiceName;
  return paths;
}

InstallOptions ElevatedOptions() {
  InstallOptions o;
  o.manager = SystemdManager(o.edition);
  int64_t uid = 0;
  // pkexec puts the asking user's number in PKEXEC_UID. Zero is left out, since root is let in
  // anyway, and so is 4294967295, which as a uid_t is -1 and means no user. "1000" gives 1000,
  // while a missing or unparsable value leaves allowedUid empty.
  if (const char* v = std::getenv("PKEXEC_UID");
      v && parseInt64(v, &uid) && uid > 0 && uid < int64_t(UINT32_MAX))
    o.allowedUid = uint32_t(uid);
  return o;
}

Result<std::string> OwnExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return sysError(kOwnPath, ec.value());
  return p.string();
}

Status CheckAdministrator() {
  if (::geteuid() != 0) return Error(kNotRoot);
  return okStatus();
}

Status MakeFolder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return sysError(kFolder, ec.value());
  return okStatus();
}

namespace {

// Writes through a fresh temporary file beside the target, then renames it over the target.
template <class Fill>
Status putInPlace(const std::string& target, unsigned mode, Fill fill) {
  // The temporary file sits in the target's folder because rename works only within one file
  // system.
  std::string temp = target + ".XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return sysError(kWriting, errno);
  // err is a copy taken before unlink runs, so unlink cannot overwrite the errno being reported.
  auto fail = [&](int err) {
    ::unlink(temp.c_str());
    return sysError(kWriting, err);
  };
  if (Status st = fill(fd.get()); !st.ok()) {
    ::unlink(temp.c_str());
    return st;
  }
  // mkostemp creates the file as 0600, so the mode is set before the rename shows the file under
  // its target name. Flushing first keeps a crash from leaving that name on data not yet written.
  if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) return fail(errno);
  // release gives up ownership, so the destructor does not close the number again and close's own
  // result can be checked.
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  return okStatus();
}

Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sysError(kWriting, errno);
    // write may take less than asked: if it takes 40000 of 65536 bytes, the next round sends the
    // remaining 25536.
    bytes.remove_prefix(size_t(n));
  }
  return okStatus();
}

}  // namespace

Status CopyInto(const std::string& source, const std::string& target, unsigned mode) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  // The source is opened first, so a missing one fails before a temporary file exists.
  if (!in) return sysError(kWriting, errno);
  return putInPlace(target, mode, [&](int out) -> Status {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return sysError(kWriting, errno);
      if (n == 0) return okStatus();
      TW_TRY(writeAll(out, std::string_view(buf, size_t(n))));
    }
  });
}

Status WriteInto(const std::string& target, std::string_view text, unsigned mode) {
  return putInPlace(target, mode, [&](int out) { return writeAll(out, text); });
}

}  // namespace tw::guardclient
