// The Guard service's log as the application gives it to the error reports and the log view: the
// service as installed writes it where it keeps it, and the application finds it there with
// nothing of the test's in its options.
#include <gtest/gtest.h>

#include <future>

#include "app/operations.h"
#include "guardsvc/installed_kit.h"
#include "host/dispatcher.h"
#include "ojson/ojson.h"
#include "support/support.h"
#include "util/text.h"

#include "app_fixture.h"

namespace tw::app {
namespace {

constexpr const char* kStartLine = "служба запущена, версия ";

class GuardLogTest : public apptest::AppTest {
 protected:
  void SetUp() override {
    if (!testsupport::IsRoot()) GTEST_SKIP() << "тест требует прав root";
    service_ = std::make_unique<guardsvc::test::InstalledService>(serviceDir_);
    ASSERT_EQ(service_->failure(), "");
    ASSERT_TRUE(contains(service_->log(), kStartLine));
  }
  void TearDown() override {
    dispatcher_.reset();
    AppTest::TearDown();
  }

  // The page's operation through the window's dispatcher.
  host::Answer call(const std::string& name) {
    if (!dispatcher_) {
      BindOperations(ops_, *app);
      dispatcher_ = std::make_unique<host::Dispatcher>(ops_, [](std::string_view) {});
    }
    auto answer = std::make_shared<std::promise<host::Answer>>();
    auto future = answer->get_future();
    dispatcher_->dispatch(ojson::Object{{"name", name}, {"args", ojson::Array{}}},
                          [answer](host::Answer a) { answer->set_value(std::move(a)); });
    return future.get();
  }

  testsupport::TempDir serviceDir_;
  std::unique_ptr<guardsvc::test::InstalledService> service_;
  host::Operations ops_;
  std::unique_ptr<host::Dispatcher> dispatcher_;
};

TEST_F(GuardLogTest, AnErrorReportCarriesTheInstalledServicesLog) {
  // A start-up that cannot unpack the core sends a report.
  make({.autoConnect = false, .fatal = true});
  start();
  ASSERT_TRUE(collector.waitFor(1));
  std::string extra;
  for (const auto& r : collector.received()) {
    auto body = ojson::DecodeObject(r.body);
    if (body.ok() && ojson::String(*body, "kind") == "other") extra = ojson::String(*body, "extra");
  }
  EXPECT_TRUE(contains(extra, kStartLine)) << "the report's extra: " << extra;
}

TEST_F(GuardLogTest, TheLogViewEndsWithTheInstalledServicesLog) {
  make({.selected = false});
  start();
  const host::Answer a = call("LogText");
  ASSERT_TRUE(a.ok) << a.error;
  const std::string text = a.value.asString();
  const size_t at = text.find("\n--- помощник Windows ---\n");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_TRUE(contains(text.substr(at), kStartLine)) << text;
}

}  // namespace
}  // namespace tw::app
