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

// The marker and room for a version, as the bytes of the file: a copy of the build is made
// another version by writing over them. Volatile, so every read looks at those bytes and none is
// folded into the code.
struct VersionSlot {
  char marker[kVersionMarker.size()];
  char version[kVersionRoom];
};
constexpr VersionSlot emptySlot() {
  VersionSlot slot{};
  for (size_t i = 0; i < kVersionMarker.size(); ++i) slot.marker[i] = kVersionMarker[i];
  return slot;
}
constinit const volatile VersionSlot kVersionSlot = emptySlot();

// The update channel's members of the file's "update" object.
void readFeed(const ojson::Object& o, update::Feed& feed) {
  feed.build.Mirrors = ojson::StringOr(o, "mirrors", "");
  feed.build.PublicKey = ojson::StringOr(o, "publicKey", "");
  feed.build.APIBase.clear();
  feed.build.Token.clear();
}

Result<ojson::Object> readOptions(const char* path) {
  const std::string context = std::string("файл настроек теста ") + path;
  auto text = readFile(path);
  if (!text) return text.error().wrap(context);
  auto doc = ojson::DecodeObject(*text);
  if (!doc) return doc.error().wrap(context);
  return std::move(doc).value();
}

const char* optionsPath() {
  const char* path = std::getenv("TARNWICK_TEST_OPTIONS");
  return path && *path ? path : nullptr;
}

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

std::string TestVersion(std::string_view built) {
  std::string version;
  for (size_t i = 0; i + 1 < kVersionRoom && kVersionSlot.version[i] != 0; ++i)
    version += kVersionSlot.version[i];
  return version.empty() ? std::string(built) : version;
}

Status ApplyTestFeed(update::Feed& feed) {
  feed.build.Version = TestVersion(feed.build.Version);
  const char* path = optionsPath();
  if (!path) return okStatus();
  auto doc = readOptions(path);
  if (!doc) return doc.error();
  if (const ojson::Object* u = ojson::ObjectOf(*doc, "update")) readFeed(*u, feed);
  return okStatus();
}

Status ApplyTestOptions(AppOptions& options) {
  options.version = TestVersion(options.version);
  options.feed.build.Version = options.version;
  const char* path = optionsPath();
  if (!path) return okStatus();
  auto doc = readOptions(path);
  if (!doc) return doc.error();
  if (const ojson::Object* u = ojson::ObjectOf(*doc, "update")) readFeed(*u, options.feed);
  if (const ojson::Object* e = ojson::ObjectOf(*doc, "endpoints"))
    readEndpoints(*e, options.engine.endpoints);
  if (ojson::Has(*doc, "collectors"))
    options.engine.reports.collectors = strings(*doc, "collectors");
  if (ojson::Has(*doc, "fallback"))
    options.engine.reports.fallback = ojson::String(*doc, "fallback");
  if (ojson::Has(*doc, "mirrors")) options.engine.mirrors = ojson::String(*doc, "mirrors");
  // Each test program holds ports of its own for the probe cores, so that programs running
  // beside each other do not race for the same port.
  if (const ojson::Object* p = ojson::ObjectOf(*doc, "pingPorts")) {
    auto& ports = options.engine.pingPorts;
    ports.first = int(ojson::Int64(*p, "first", ports.first));
    ports.count = int(ojson::Int64(*p, "count", ports.count));
    ports.overflow = ports.first + ports.count;
  }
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
