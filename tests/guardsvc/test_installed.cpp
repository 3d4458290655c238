// The service exactly as installed, on its own paths: the stop the service manager asks for with
// SIGTERM, and the log the desktop program reads where the service writes it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "guardclient/logtail.h"
#include "guardsvc/fakes.h"
#include "guardsvc/installed_kit.h"
#include "guardsvc/texts.h"
#include "support/support.h"
#include "util/text.h"

namespace tw::guardsvc::test {
namespace {

constexpr uint32_t kUser = 54331;

class InstalledLayout : public ::testing::Test {
 protected:
  void start(const std::string& umask = "022") {
    service_ = std::make_unique<InstalledService>(dir_, umask);
    ASSERT_EQ(service_->failure(), "");
  }

  testsupport::TempDir dir_;
  std::unique_ptr<InstalledService> service_;
};

TEST_F(InstalledLayout, SigtermStopsItInOrder) {
  TW_REQUIRE_ROOT();
  start();
  ASSERT_TRUE(Client(service_->socketPath()).call(op("ping")).ok);
  ASSERT_TRUE(std::filesystem::exists(service_->socketPath()));
  FakeServiceManager& manager = service_->manager();
  ASSERT_EQ(::kill(manager.pid(), SIGTERM), 0);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !manager.exits().empty(); }, 30s, 20ms));
  EXPECT_EQ(manager.exits().front(), 0) << "ended by the signal, not stopped";
  EXPECT_FALSE(std::filesystem::exists(service_->socketPath())) << "the socket file is left";
  EXPECT_TRUE(contains(service_->log(), texts::kStopping)) << service_->log();
}

// Whatever the service's umask, its log is one the desktop program of any user can read, at the
// path the program reads.
TEST_F(InstalledLayout, ItsLogIsReadableByTheUsersProgram) {
  TW_REQUIRE_ROOT();
  start("077");
  const std::string read = testsupport::AsUser(
      kUser, [] {}, [] { return guardclient::LogTail(InstalledService::logPath(), 32768); });
  EXPECT_TRUE(contains(read, "служба запущена, версия ")) << read;
}

}  // namespace
}  // namespace tw::guardsvc::test
