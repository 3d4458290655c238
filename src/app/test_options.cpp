#include "app/test_options.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "ojson/ojson.h"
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
  return okStatus();
}

}  // namespace tw::app
