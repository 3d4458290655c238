// The check of routing rules by the proxy core itself: the rules go into a small test
// configuration that the core's test run accepts or rejects, and a rejection becomes the
// user's message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "routes/routes.h"
#include "util/context.h"

namespace tw::engine {

// The configuration the core tests: one blackhole outbound "t" and one rule per condition,
// tagged "t0", "t1", ...
ojson::Value rulesTestConfig(const std::vector<routes::Condition>& conditions);

// Lets the core test the conditions as routing rules, within the limit. A rejection gives a
// LineError without a line; a test that cannot run (no temporary file, no core, out of time)
// accepts the rules.
std::optional<routes::LineError> testRules(const Context& ctx, core::Files& files,
                                           const std::vector<routes::Condition>& conditions,
                                           Clock::duration limit);

// The number of entries of an own set, after the set's own check and the core's.
routes::LineResult<int64_t> CheckRouteSet(const Context& ctx, core::Files& files,
                                          const routes::Set& set);

// "Ядро не приняло правила: " and the telling part of the core's last "Failed to start" line,
// without the core's source-path prefix and the test file's name.
std::string coreComplaint(std::string_view output, std::string_view fileName);

// A new file "<stem>-*.json" in the temporary folder, readable by its owner only, removed when
// the object goes.
class RulesFile {
 public:
  // nullopt when the file cannot be made or written.
  static std::optional<RulesFile> create(std::string_view content,
                                         std::string_view stem = "tarnwick-rules");
  ~RulesFile();
  RulesFile(RulesFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  RulesFile(const RulesFile&) = delete;
  RulesFile& operator=(const RulesFile&) = delete;
  RulesFile& operator=(RulesFile&&) = delete;
  const std::string& path() const { return path_; }

 private:
  explicit RulesFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace tw::engine
