/*
 * Answers a client's requests from values the test sets, and sorts the recorded requests
 * afterwards. The collector hands each request to reply, which builds the answer for the kind that
 * kindOf finds; of applies the same kindOf to the record, so an answer and its later listing
 * agree. One mutex guards the values and the scripts' positions.
 */
#include "support/healthpanel.h"

#include "util/base64.h"
#include "util/gzip.h"

namespace tw::testsupport {

// With {500, 200} the calls give 500, 200, 200 and so on: next keeps growing while min holds the
// index at the last entry. The caller holds mu_.
int HealthPanel::Script::status() {
  if (statuses.empty()) return 200;
  return statuses[std::min(next++, statuses.size() - 1)];
}

HealthPanel::HealthPanel() : collector_([this](const Received& r) { return reply(r); }) {}

void HealthPanel::askEvery(int64_t seconds, std::string body) {
  std::lock_guard l(mu_);
  every_ = seconds;
  subBody_ = std::move(body);
}

void HealthPanel::lists(std::string json, std::string plain) {
  std::lock_guard l(mu_);
  json_ = std::move(json);
  plain_ = std::move(plain);
}

void HealthPanel::monitorStatuses(std::vector<int> json, std::vector<int> plain) {
  std::lock_guard l(mu_);
  // Assigning a whole Script also puts next back to 0, so the new list starts from its first
  // status.
  jsonScript_ = {std::move(json)};
  plainScript_ = {std::move(plain)};
}

void HealthPanel::deliveryStatuses(std::vector<int> statuses, std::string retryAfter) {
  std::lock_guard l(mu_);
  deliveryScript_ = {std::move(statuses)};
  retryAfter_ = std::move(retryAfter);
}

HealthPanel::Kind HealthPanel::kindOf(const Received& r) {
  // Checked first, so a request with both headers counts as a delivery.
  if (!r.header("X-Tarnwick-Health").empty()) return Kind::Delivery;
  if (r.header("X-Tarnwick-Monitor") == "1") return Kind::Monitor;
  return Kind::Subscription;
}

Collector::Reply HealthPanel::reply(const Received& r) {
  std::lock_guard l(mu_);
  Collector::Reply out;
  switch (kindOf(r)) {
    case Kind::Subscription:
      out.body = subBody_;
      if (every_ > 0) out.headers.emplace("tarnwick-health-report", std::to_string(every_));
      break;
    case Kind::Monitor: {
      bool json = r.target.find("format=json") != std::string::npos;
      out.status = json ? jsonScript_.status() : plainScript_.status();
      if (out.status == 200) out.body = json ? json_ : plain_;
      break;
    }
    case Kind::Delivery:
      out.status = deliveryScript_.status();
      if (!retryAfter_.empty()) out.headers.emplace("Retry-After", retryAfter_);
      break;
  }
  return out;
}

std::vector<HealthPanel::Received> HealthPanel::of(Kind k) const {
  std::vector<Received> out;
  for (auto& r : collector_.received())
    if (kindOf(r) == k) out.push_back(std::move(r));
  return out;
}

std::vector<std::string> HealthPanel::reports() const {
  std::vector<std::string> out;
  for (const auto& d : deliveries()) {
    auto gz = base64::decode(d.header("X-Tarnwick-Health"), base64::Alphabet::Url, false);
    auto json = gz ? gzip::decompress(*gz) : Result<std::string>(Error("not Base64"));
    // A report that fails either step still takes its place as an empty string, which keeps the
    // indexes in step with deliveries().
    out.push_back(json.ok() ? *json : std::string());
  }
  return out;
}

}  // namespace tw::testsupport
