#include "guardsvc/installed_kit.h"

#include <sys/mount.h>

#include <filesystem>

#include "brand/brand.h"
#include "guardclient/logtail.h"
#include "tw_paths.h"
#include "util/file.h"
#include "util/text.h"

namespace tw::guardsvc::test {

namespace {

std::string baseName(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

}  // namespace

InstalledService::InstalledService(const testsupport::TempDir& dir, const std::string& umask)
    : dir_(dir) {
  for (const char* folder : {"opt", "run", "data"})
    std::filesystem::create_directories(dir_.file(folder));
  if (Status own = testsupport::PrivateMounts(); !own.ok()) {
    failure_ = own.error().text();
    return;
  }
  if (::mount(dir_.file("opt").c_str(), "/opt", nullptr, MS_BIND, nullptr) != 0) {
    failure_ = "не удалось подменить /opt";
    return;
  }
  // The folder the installer makes, root's and open to all, as the program folder is.
  std::filesystem::create_directories(brand::Current().GuardDir);
  std::filesystem::permissions(brand::Current().GuardDir, std::filesystem::perms(0755));
  // No cgroup is visible to it: a test of the layout arms no kill switch.
  const std::string script =
      "set -e\nmount --bind " + dir_.file("run") +
      " /run\nmount -t tmpfs none /sys/fs/cgroup\nexport TARNWICK_DATA_DIR=" + dir_.file("data") +
      "\numask " + umask + "\nexec \"$0\" --guard-service\n";
  manager_ = std::make_unique<FakeServiceManager>(
      std::vector<std::string>{"/usr/bin/unshare", "--net", "--mount", "--propagation", "private",
                               "/bin/sh", "-c", script, TW_PROGRAM},
      dir_.file("notify"));
  // Ready comes just before the start line is written.
  if (!manager_->waitReady() ||
      !testsupport::WaitUntil([&] { return contains(log(), "служба запущена"); },
                              std::chrono::seconds(30), std::chrono::milliseconds(10)))
    failure_ = "служба не запустилась: " + log();
}

std::string InstalledService::socketPath() const {
  return dir_.file("run") + "/" + baseName(brand::Current().PipeName);
}

std::string InstalledService::logPath() {
  return guardclient::ServiceLogPath(brand::Current());
}

std::string InstalledService::log() const {
  return tryReadFile(logPath()).value_or("");
}

}  // namespace tw::guardsvc::test
