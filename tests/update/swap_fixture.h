// Real swaps in a temporary folder: builds of the swap program (tests/update/swap_program.cpp),
// each marked with its version and behaviour, an application folder with the installed build,
// a data folder, and the lines the runs report over a Unix socket.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/process.h"
#include "support/support.h"
#include "tw_paths.h"
#include "util/file.h"
#include "util/text.h"

namespace tw::update {

// Lines written to a Unix stream socket, one connection each.
class ReportCollector {
 public:
  explicit ReportCollector(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      ADD_FAILURE() << "no report socket at " << path_;
    thread_ = std::thread([this] { loop(); });
  }
  ~ReportCollector() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& path() const { return path_; }

  // The first line that starts with prefix and holds part, once it came; empty after 30 s
  // without one.
  std::string waitLine(const std::string& prefix, const std::string& part = "") const {
    std::unique_lock l(mu_);
    std::string found;
    cv_.wait_for(l, std::chrono::seconds(30),
                 [&] { return !(found = find(prefix, part)).empty(); });
    return found;
  }
  std::vector<std::string> lines() const {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  std::string find(const std::string& prefix, const std::string& part) const {
    for (const auto& line : lines_)
      if (startsWith(line, prefix) && contains(line, part)) return line;
    return {};
  }
  void loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string text;
      char buf[4096];
      for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
      ::close(c);
      std::lock_guard l(mu_);
      for (auto& line : split(text, "\n"))
        if (!line.empty()) lines_.push_back(line);
      cv_.notify_all();
    }
  }

  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class SwapFixture : public ::testing::Test {
 protected:
  testsupport::TempDir root;
  std::string appDir = root.file("app");
  std::string exe = appDir + "/Tarnwick";
  std::string dataDir = root.file("data");
  testsupport::ScopedEnv dataEnv{"TARNWICK_DATA_DIR", dataDir};
  ReportCollector reports{root.file("r.sock")};
  std::vector<std::pair<std::string, std::string>> env{{"TARNWICK_DATA_DIR", dataDir},
                                                       {"TW_SWAP_REPORT", reports.path()}};

  void SetUp() override {
    std::filesystem::create_directories(appDir);
    std::filesystem::create_directories(dataDir);
    writeBuild(exe, "1.0.0", "confirm");
  }
  // Everything a run started and left running ends with the test.
  void TearDown() override {
    for (const auto& line : reports.lines()) {
      auto parts = split(line, " ");
      if (parts.size() < 3 || parts[0] != "start") continue;
      int64_t pid = 0;
      if (!parseInt64(parts[2], &pid) || !ours(static_cast<int>(pid))) continue;
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      desktop::WaitPidExit(static_cast<int>(pid), std::chrono::seconds(10));
    }
  }

  // A copy of the swap program that plays the build of that version in that mode.
  void writeBuild(const std::string& path, const std::string& version, const std::string& mode) {
    std::filesystem::copy_file(TW_SWAP_PROGRAM, path,
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(path, std::ios::binary | std::ios::app)
        << "\nTWSWAP " << version << " " << mode << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::string newBuild(const std::string& mode, const std::string& version = "1.1.0") {
    std::string path = root.file("Tarnwick-" + version);
    writeBuild(path, version, mode);
    return path;
  }
  // The installed build swaps in the new one and ends.
  void swap(const std::string& build, std::vector<std::string> passOn = {},
            std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::string> argv{exe, "--test-swap", build, "1.1.0"};
    argv.insert(argv.end(), passOn.begin(), passOn.end());
    auto all = env;
    all.insert(all.end(), extra.begin(), extra.end());
    testsupport::ChildProcess a(argv, all);
    ASSERT_TRUE(a.started()) << a.startError();
    ASSERT_EQ(reports.waitLine("swap"), "swapped");
  }
  // The version the file at path plays; empty when it is no build.
  static std::string versionOf(const std::string& path) {
    std::string bytes = tryReadFile(path).value_or("");
    auto at = bytes.rfind("\nTWSWAP ");
    if (at == std::string::npos) return {};
    return split(trim(bytes.substr(at + 8)), " ")[0];
  }
  std::string data(const std::string& name) const {
    return tryReadFile(dataDir + "/" + name).value_or("<none>");
  }
  bool exists(const std::string& path) const { return std::filesystem::exists(path); }
  // The pid of the first run whose start report holds part.
  int pidOf(const std::string& part) const {
    auto parts = split(reports.waitLine("start ", part), " ");
    int64_t pid = 0;
    return parts.size() > 2 && parseInt64(parts[2], &pid) ? static_cast<int>(pid) : 0;
  }

 private:
  // A live process that runs one of this test's builds, never a reused pid of another program.
  bool ours(int pid) const {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec && startsWith(target.string(), root.path());
  }
};

}  // namespace tw::update
