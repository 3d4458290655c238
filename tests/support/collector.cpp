/*
 * Serves GET and POST on any path through one function, answer(), which picks the reply and
 * records the request. Server threads run it while the test thread changes the script, reads the
 * log or waits, so mu_ guards the script, its position and the log. A request is logged before its
 * reply is returned, so a client that has its response will find the request in received().
 */
#include "support/collector.h"

#include "util/gzip.h"

namespace tw::testsupport {

std::string Collector::Received::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

Collector::Collector(std::vector<int> statuses) : Collector(std::move(statuses), nullptr) {}

Collector::Collector(Responder responder) : Collector({}, std::move(responder)) {}

Collector::Collector(std::vector<int> statuses, Responder responder)
    : script_(std::move(statuses)),
      responder_(std::move(responder)),
      http_([this](httplib::Server& s) {
        auto handle = [this](const httplib::Request& q, httplib::Response& r) {
          Reply reply = answer(q);
          r.status = reply.status;
          for (const auto& [name, value] : reply.headers) r.set_header(name, value);
          if (!reply.body.empty()) r.set_content(reply.body, "text/plain");
        };
        s.Get(R"(/.*)", handle);
        s.Post(R"(/.*)", handle);
      }) {}

void Collector::script(std::vector<int> statuses) {
  std::lock_guard l(mu_);
  script_ = std::move(statuses);
  // The new script starts at its first status, however many requests the old one had answered.
  next_ = 0;
}

Collector::Reply Collector::answer(const httplib::Request& q) {
  // The server unpacks a body it can read as gzip on its own; one it could not unpack would
  // have been refused before it came here.
  Received got{q.method, q.path, q.headers, q.body, q.target};
  if (q.get_header_value("Content-Encoding") == "gzip")
    if (auto plain = gzip::decompress(q.body); plain.ok()) got.body = *plain;
  Reply reply;
  // Runs before the lock is taken, so a responder may call received() or script() without
  // deadlock.
  if (responder_) reply = responder_(got);
  std::lock_guard l(mu_);
  // With {500, 200} the first request gets 500 and later ones 200. An empty script must be
  // excluded first, because size() - 1 would wrap around.
  if (!responder_ && !script_.empty())
    reply.status = script_[std::min(next_++, script_.size() - 1)];
  received_.push_back(std::move(got));
  cv_.notify_all();
  return reply;
}

std::vector<Collector::Received> Collector::received() const {
  std::lock_guard l(mu_);
  return received_;
}

bool Collector::waitFor(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return received_.size() >= n; });
}

}  // namespace tw::testsupport
