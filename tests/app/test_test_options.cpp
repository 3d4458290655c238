// The test build's options file as the whole-program tests write it, read back by the program's
// test build: the stand-ins' addresses and the probe ports of the test's own.
#include <gtest/gtest.h>

#include "app/program_options.h"
#include "app/test_options.h"
#include "support/panel.h"
#include "support/support.h"

namespace tw::app {
namespace {

TEST(TestOptions, TheProgramTakesTheStandInsAndTheProbePortsTheTestHolds) {
  testsupport::PanelStandIn check, collector;
  testsupport::TempDir dir;
  dir.write("test-options.json", StandInOptions(check, collector));
  testsupport::ScopedEnv file("TARNWICK_TEST_OPTIONS", dir.file("test-options.json"));
  AppOptions options;
  ASSERT_TRUE(ApplyTestOptions(options).ok());
  EXPECT_EQ(options.engine.endpoints.checkPage, check.url("/generate_204"));
  const auto& ports = options.engine.pingPorts;
  EXPECT_EQ(ports.count, testsupport::kPortBlockSize);
  EXPECT_EQ(ports.overflow, ports.first + ports.count);
  // The block stays held: whoever asks next, here this program again, gets another one.
  EXPECT_NE(ports.first, engine::PingPorts{}.first);
  EXPECT_NE(testsupport::OwnPortBlock(), ports.first);
}

}  // namespace
}  // namespace tw::app
