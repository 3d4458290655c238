#include "guardclient/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ostream>

#include "util/text.h"

namespace tw::guardclient {

namespace {

constexpr const char* kDeclined =
    "Вы не разрешили установку. Без неё блокировка трафика мимо VPN не работает";
constexpr const char* kCannotElevate = "не удалось запросить права администратора";
constexpr const char* kNotAuthorised = "нет разрешения";
constexpr const char* kTooLong = "установка не закончилась вовремя";
constexpr const char* kFailedWithCode = "установка завершилась с ошибкой (код ";
constexpr int kPkexecDeclined = 126;
constexpr int kPkexecNotAuthorised = 127;
constexpr const char* kNotAdministrator = "нет прав администратора";
constexpr const char* kCannotCopy = "не удалось скопировать службу";
constexpr const char* kCannotCreate = "не удалось создать службу";
constexpr const char* kDidNotStart = "служба не запустилась";
constexpr auto kElevateLimit = std::chrono::seconds(60);

// One word of a unit's command line: quoted, with the characters systemd expands escaped.
std::string unitWord(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    if (c == '$') out.push_back('$');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Result<std::string> selfOr(const std::string& given) {
  if (!given.empty()) return given;
  return OwnExecutable();
}

}  // namespace

namespace {

constexpr const char* kCannotRemove = "не удалось удалить";
constexpr const char* kPrevious = ".before-install";

// What an install puts in place, so that a failed one takes it back: the files it wrote (an
// earlier install's file kept aside under a second name until the end) and a folder it made.
class Written {
 public:
  explicit Written(const InstallPaths& paths) : paths_(paths) {}
  Written(const Written&) = delete;
  Written& operator=(const Written&) = delete;

  // The program folder, open to all whatever the umask: the service log in it is read by the
  // desktop program of every user.
  Status folder() {
    std::error_code ec;
    madeFolder_ = !std::filesystem::exists(paths_.folder, ec);
    TW_TRY(MakeFolder(paths_.folder));
    if (madeFolder_) ::chmod(paths_.folder.c_str(), 0755);
    return okStatus();
  }
  // Keeps the earlier file, if any, before the target is replaced.
  void keep(const std::string& target) {
    const std::string aside = target + kPrevious;
    ::unlink(aside.c_str());
    const bool had = ::link(target.c_str(), aside.c_str()) == 0;
    files_.push_back({target, had});
  }
  // The install is whole: the earlier files go.
  void commit() {
    for (const File& f : files_)
      if (f.had) ::unlink((f.target + kPrevious).c_str());
    files_.clear();
  }
  // The install failed: the earlier files come back, the new ones go, and a folder it made.
  void rollBack() {
    for (const File& f : files_) {
      const std::string aside = f.target + kPrevious;
      if (f.had) {
        ::rename(aside.c_str(), f.target.c_str());
      } else {
        ::unlink(f.target.c_str());
      }
    }
    files_.clear();
    std::error_code ec;
    if (madeFolder_) std::filesystem::remove(paths_.folder, ec);
  }
  bool hadEarlier() const {
    return std::any_of(files_.begin(), files_.end(), [](const File& f) { return f.had; });
  }

 private:
  struct File {
    std::string target;
    bool had = false;
  };
  const InstallPaths& paths_;
  std::vector<File> files_;
  bool madeFolder_ = false;
};

// Puts the program, the unit and the rule in place and has the manager take the unit.
Status putService(const InstallOptions& o, const std::string& self, Written& written) {
  ServiceManager& m = *o.manager;
  TW_TRY(written.folder());
  written.keep(o.paths.exe);
  if (auto put = CopyInto(self, o.paths.exe, 0755); !put.ok()) return put.error().wrap(kCannotCopy);
  written.keep(o.paths.unit);
  if (auto put = WriteInto(o.paths.unit, UnitText(o.edition, o.paths, o.allowedUid), 0644);
      !put.ok())
    return put.error().wrap(kCannotCreate);
  written.keep(o.paths.rule);
  if (auto put = WriteInto(o.paths.rule, StartRuleText(o.edition), 0644); !put.ok())
    return put.error().wrap(kCannotCreate);
  if (auto r = m.reload(); !r.ok()) return r.error().wrap(kCannotCreate);
  if (auto r = m.enableAndStart(); !r.ok()) return r.error().wrap(kDidNotStart);
  return okStatus();
}

}  // namespace

Status Install(const InstallOptions& o) {
  const auto self = selfOr(o.selfPath);
  if (!self.ok()) return self.error();
  if (auto admin = CheckAdministrator(); !admin.ok()) return admin.error().wrap(kNotAdministrator);
  ServiceManager& m = *o.manager;
  const ServiceState before = m.state();
  if (before.installed) m.stopAndWait();
  Written written(o.paths);
  Status put = putService(o, *self, written);
  if (put.ok()) {
    written.commit();
    return okStatus();
  }
  // A unit the manager took stays installed though it did not start; anything else, a machine
  // without a service manager first, leaves nothing behind that a removal could not find.
  if (m.state().installed) {
    written.commit();
    return put;
  }
  const bool hadEarlier = written.hadEarlier();
  written.rollBack();
  if (hadEarlier) {
    (void)m.reload();
    if (before.running) m.tryStart();
  }
  return put;
}

Status Remove(const InstallOptions& o) {
  if (auto admin = CheckAdministrator(); !admin.ok()) return admin.error().wrap(kNotAdministrator);
  ServiceManager& m = *o.manager;
  const bool known = m.state().installed;
  const std::vector<std::string> files = {o.paths.unit, o.paths.rule, o.paths.exe};
  std::error_code ec;
  const bool present = std::any_of(files.begin(), files.end(), [&](const std::string& f) {
    return std::filesystem::symlink_status(f, ec).type() != std::filesystem::file_type::not_found;
  });
  if (!known && !present) return okStatus();
  // Without a service manager that knows the unit, its files are still removed.
  Status result = okStatus();
  if (known) {
    m.stopAndWait();
    result = m.disable();
  }
  std::vector<std::string> left;
  for (const std::string& file : files) {
    std::filesystem::remove(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) left.push_back(file);
  }
  (void)m.reload();
  // The service log and the adapter choice stay, and then so does the folder.
  std::filesystem::remove(o.paths.folder, ec);
  if (!left.empty()) return Error(std::string(kCannotRemove) + ": " + join(left, ", "));
  return result;
}

ElevatedRun RunElevated(const std::vector<std::string>& args, const InstallOptions& o,
                        std::ostream& err) {
  if (args.empty() || (args[0] != kInstallFlag && args[0] != kRemoveFlag)) return {};
  const Status st = args[0] == kInstallFlag ? Install(o) : Remove(o);
  if (st.ok()) return {true, 0};
  err << st.error().text();
  err.flush();
  return {true, 1};
}

namespace {

// As narrow as the service still works with (docs/guard-attack-surface.md says why each stays):
// the system read-only but for its own folders, the socket's /run and /etc (resolv.conf is
// written in place); homes only readable (a self-update and the allowed programs are the user's
// files); a /tmp of its own; no gain of privilege for anything it starts, its cores included.
std::string hardening(const InstallPaths& paths) {
  return "NoNewPrivileges=yes\n"
         "ProtectSystem=strict\n"
         "ReadWritePaths=" +
         unitWord(paths.folder) +
         " /run /etc\n"
         "ProtectHome=read-only\n"
         "PrivateTmp=yes\n"
         "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_NET_BIND_SERVICE CAP_SYS_ADMIN "
         "CAP_SYS_PTRACE CAP_DAC_READ_SEARCH CAP_SETPCAP\n";
}

}  // namespace

std::string UnitText(const brand::Passport& p, const InstallPaths& paths,
                     std::optional<uint32_t> allowedUid) {
  std::string exec = unitWord(paths.exe) + " --guard-service";
  if (allowedUid && *allowedUid != 0) exec += " --allow-uid=" + std::to_string(*allowedUid);
  const std::string data = std::filesystem::path(paths.dataDir).filename().string();
  return "[Unit]\n"
         "Description=" +
         p.ServiceDisplay +
         "\n"
         "After=network-pre.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" +
         exec +
         "\n"
         "Environment=" +
         unitWord("TARNWICK_DATA_DIR=" + paths.dataDir) +
         "\n"
         "StateDirectory=" +
         data +
         "\n"
         "StateDirectoryMode=0700\n"
         "Restart=on-failure\n"
         "RestartSec=2\n" +
         hardening(paths) +
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string StartRuleText(const brand::Passport& p) {
  return "// " + p.ServiceDescription +
         "\n"
         "// Local active users may start the service; stopping and changing it stay with "
         "administrators.\n"
         "polkit.addRule(function(action, subject) {\n"
         "  if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n"
         "      action.lookup(\"unit\") == \"" +
         p.ServiceName +
         ".service\" &&\n"
         "      action.lookup(\"verb\") == \"start\" &&\n"
         "      subject.local && subject.active) {\n"
         "    return polkit.Result.YES;\n"
         "  }\n"
         "});\n";
}

Result<Elevator::Outcome> ElevateFile(Elevator& elevator, const std::string& file,
                                      const std::vector<std::string>& args, Clock::duration limit) {
  auto run = elevator.run(file, args, limit);
  if (!run.ok()) return run.error().wrap(kCannotElevate);
  if (run->timedOut) return Error(kTooLong);
  if (run->code == kPkexecDeclined) return Error(kDeclined);
  if (run->code == kPkexecNotAuthorised) return Error(kNotAuthorised).wrap(kCannotElevate);
  return run;
}

Status Elevate(Elevator& elevator, const std::string& flag, const std::string& selfPath) {
  const auto self = selfOr(selfPath);
  if (!self.ok()) return self.error();
  auto run = ElevateFile(elevator, *self, {flag}, kElevateLimit);
  if (!run.ok()) return run.error();
  if (run->code == 0) return okStatus();
  const std::string text(trim(run->errorText));
  if (!text.empty()) return Error(text);
  return Error(kFailedWithCode + std::to_string(run->code) + ")");
}

}  // namespace tw::guardclient
