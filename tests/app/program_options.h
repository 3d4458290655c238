// The test build's options file (TARNWICK_TEST_OPTIONS) that points every outside address the
// program knows at loopback stand-ins: the check page and the speed test's files on one, the
// reports and the usage statistics on another; the lists of outside sites empty. A clock rate
// above 1 makes the program's clock run that many times faster; with directToCheck the check
// stand-in also stands for the sites that tell the machine reaches the internet by itself (the
// watchdog hunts for another server only then). The probe cores take ports no other test program
// holds.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ojson/ojson.h"
#include "support/panel.h"
#include "support/support.h"
#include "sysproxy/fixture.h"
#include "sysproxy/sysproxy.h"

namespace tw::app {

inline std::string StandInOptions(const testsupport::PanelStandIn& check,
                                  const testsupport::PanelStandIn& collector, int clockRate = 1,
                                  bool directToCheck = false) {
  ojson::Object endpoints;
  endpoints["checkPage"] = check.url("/generate_204");
  endpoints["throughput"] = ojson::Array{ojson::Value(check.url("/big"))};
  for (const char* list : {"directSites", "directResolvers", "foreignSites", "domesticSites",
                           "ipEcho", "speedSources"})
    endpoints[list] = ojson::Array{};
  if (directToCheck)
    endpoints["directSites"] = ojson::Array{ojson::Value(check.url("/generate_204"))};
  endpoints["geo"] = check.url("/geo");
  endpoints["speedUpload"] = check.url("/upload");
  endpoints["usageCollector"] = collector.url("");
  ojson::Object doc;
  doc["endpoints"] = std::move(endpoints);
  doc["collectors"] = ojson::Array{ojson::Value(collector.url("/report"))};
  doc["fallback"] = "";
  doc["mirrors"] = "";
  if (clockRate > 1) doc["clockRate"] = clockRate;
  ojson::Object pingPorts;
  pingPorts["first"] = testsupport::OwnPortBlock();
  pingPorts["count"] = testsupport::kPortBlockSize;
  doc["pingPorts"] = std::move(pingPorts);
  return ojson::Encode(ojson::Value(std::move(doc))).value();
}

// The check stand-in's pages: the connection check's 204 and the speed test's file.
inline void ServeCheckPages(testsupport::PanelStandIn& check) {
  check.serve("/generate_204", {204, "", {}});
  check.serve("/big", {200, std::string(200000, 'x'), {}});
}

// The desktop's proxy on the key-file store of this test process, set to the user's own.
inline std::unique_ptr<sysproxy::Settings> UsersProxyOnKeyfile() {
  sysproxy::testing::KeyfileConfigHome();
  auto proxy = sysproxy::SystemSettings();
  EXPECT_TRUE(proxy->write(sysproxy::testing::UsersManualProxy()).ok());
  return proxy;
}

}  // namespace tw::app
