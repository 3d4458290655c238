#include "app/test_options.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ojson/ojson.h"
#include "util/clock.h"
#include "util/file.h"

namespace tw::app {

namespace {

std::vector<std::string> strings(const ojson::Object& o, std::string_view name) {
  std::vector<std::string> out;
  const ojson::Array& a = ojson::ArrayOf(o, name);
  for (size_t i = 0; i < a.size(); ++i) out.push_back(ojson::StringAt(a, i));
  return out;
}

void readEndpoints(const ojson::Object& o, probe::Endpoints& e) {
  auto text = [&](std::string_view name, std::string& field) {
    if (ojson::Has(o, name)) field = ojson::String(o, name);
  };
  auto list = [&](std::string_view name, std::vector<std::string>& field) {
    if (ojson::Has(o, name)) field = strings(o, name);
  };
  text("checkPage", e.checkPage);
  list("throughput", e.throughput);
  list("directSites", e.directSites);
  list("directResolvers", e.directResolvers);
  text("geo", e.geo);
  text("caFile", e.caFile);
  list("foreignSites", e.foreignSites);
  list("domesticSites", e.domesticSites);
  list("ipEcho", e.ipEcho);
  list("speedSources", e.speedSources);
  text("speedUpload", e.speedUpload);
  text("usageCollector", e.usageCollector);
}

// The program's clock running rate times faster than the real one, so that a test sees in
// seconds what the program does after minutes (the watchdog's checks, its hunt, the return to
// the selected server). Wall time stays real: it is written into records.
class FastClock final : public TimeSource {
 public:
  explicit FastClock(int64_t rate) : rate_(rate), start_(Clock::now()) {}
  Clock::time_point now() override { return start_ + (Clock::now() - start_) * rate_; }
  int64_t unixMillis() override { return real_.unixMillis(); }
  bool sleepUntil(const Context& ctx, Clock::time_point until) override {
    return real_.sleepUntil(ctx, start_ + (until - start_) / rate_);
  }

 private:
  const int64_t rate_;
  const Clock::time_point start_;
  RealClock real_;
};

}  // namespace

Status ApplyTestOptions(AppOptions& options) {
  const char* path = std::getenv("TARNWICK_TEST_OPTIONS");
  if (!path || !*path) return okStatus();
  const std::string context = std::string("файл настроек теста ") + path;
  auto text = readFile(path);
  if (!text) return text.error().wrap(context);
  auto doc = ojson::DecodeObject(*text);
  if (!doc) return doc.error().wrap(context);
  if (const ojson::Object* e = ojson::ObjectOf(*doc, "endpoints"))
    readEndpoints(*e, options.engine.endpoints);
  if (ojson::Has(*doc, "collectors"))
    options.engine.reports.collectors = strings(*doc, "collectors");
  if (ojson::Has(*doc, "fallback"))
    options.engine.reports.fallback = ojson::String(*doc, "fallback");
  if (ojson::Has(*doc, "mirrors")) options.engine.mirrors = ojson::String(*doc, "mirrors");
  if (const int64_t rate = ojson::Int64(*doc, "clockRate", 1); rate > 1)
    options.clock = std::make_shared<FastClock>(rate);
  return okStatus();
}

bool AutomationAsked() {
  const char* v = std::getenv("TARNWICK_AUTOMATION");
  return v && std::string_view(v) == "1";
}

std::string StallLog() {
  const char* v = std::getenv("TARNWICK_STALL_LOG");
  return v ? v : "";
}

}  // namespace tw::app
