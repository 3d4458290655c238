// The service exactly as installed, on its own paths: the log the desktop program reads where the
// service writes it.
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
