/*
 * Plays a subscription panel with three servers: an HTTP one that answers from replies set per
 * path, and two raw ones that send too short a body or nothing at all. answer counts a request,
 * keeps its headers, lets it wait if its path is held, and only then picks the reply. One mutex
 * guards this state, and one condition variable wakes both held requests and tests in waitHeld.
 */
#include "support/panel.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include "support/netio.h"
#include "util/base64.h"
#include "util/text.h"

namespace tw::testsupport {

PanelStandIn::PanelStandIn() {
  http_ = std::make_unique<HttpStandIn>([this](httplib::Server& s) {
    s.Get(R"(/.*)",
          [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
  });
  cut_ = std::make_unique<RawServer>([](int fd) {
    char buf[4096];
    (void)::recv(fd, buf, sizeof buf, 0);
    // The head promises 1000 bytes and 22 follow, so a client that minds the length sees a body
    // cut short.
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000\r\n\r\n"
        "vless://id@cut.example";
    (void)writeFull(fd, head.data(), head.size());
  });
  silent_ = std::make_unique<RawServer>([](int fd) {
    char buf[4096];
    // Reads until the client closes or the read fails, and writes nothing.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
}

PanelStandIn::~PanelStandIn() {
  {
    std::lock_guard l(mu_);
    // Lets a held request leave its wait before the HTTP server is torn down; no release may ever
    // come.
    closing_ = true;
  }
  changed_.notify_all();
  http_.reset();
  cut_.reset();
  silent_.reset();
}

void PanelStandIn::serve(const std::string& path, Reply reply) {
  std::lock_guard l(mu_);
  replies_[path] = std::move(reply);
}

std::string PanelStandIn::url(std::string_view path) const {
  return http_->url(path);
}

std::string PanelStandIn::cutShortUrl() const {
  return "http://127.0.0.1:" + std::to_string(cut_->port()) + "/sub";
}

std::string PanelStandIn::silentUrl() const {
  return "http://127.0.0.1:" + std::to_string(silent_->port()) + "/sub";
}

int PanelStandIn::requests(const std::string& path) const {
  std::lock_guard l(mu_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

std::map<std::string, std::string> PanelStandIn::lastHeaders() const {
  std::lock_guard l(mu_);
  return last_;
}

void PanelStandIn::hold(const std::string& path) {
  std::lock_guard l(mu_);
  heldPath_ = path;
  released_ = false;
}

void PanelStandIn::release() {
  {
    std::lock_guard l(mu_);
    released_ = true;
    heldPath_.clear();
  }
  changed_.notify_all();
}

bool PanelStandIn::waitHeld(const std::string& path, int n, std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  // heldNow_ counts the requests waiting at this moment, not all that came. The lookup adds a zero
  // for a new path, so the method cannot be const.
  return changed_.wait_for(l, timeout, [&] { return heldNow_[path] >= n; });
}

void PanelStandIn::replyWith(const Reply& r, httplib::Response& res) {
  res.status = r.status;
  for (const auto& [name, value] : r.headers) res.set_header(name, value);
  res.set_content(r.body, "text/plain; charset=utf-8");
}

void PanelStandIn::answer(const httplib::Request& req, httplib::Response& res) {
  std::unique_lock l(mu_);
  ++counts_[req.path];
  last_.clear();
  for (const auto& [name, value] : req.headers) last_[asciiLower(name)] = value;
  if (!heldPath_.empty() && req.path == heldPath_) {
    ++heldNow_[req.path];
    changed_.notify_all();
    // The wait gives up the lock, and the reply is looked up afterwards, so a test can still
    // change it with serve while the request is held.
    changed_.wait(l, [&] { return released_ || closing_; });
    --heldNow_[req.path];
  }
  if (startsWith(req.path, "/redirect/")) {
    // /redirect/2 leads to /redirect/1 and then /redirect/0, which gives the reply set for /ok. A
    // number must follow the prefix, as stoi throws without one.
    int n = std::stoi(req.path.substr(10));
    if (n > 0) {
      res.status = 302;
      res.set_header("Location", "/redirect/" + std::to_string(n - 1));
      return;
    }
    auto it = replies_.find("/ok");
    if (it != replies_.end()) replyWith(it->second, res);
    return;
  }
  if (req.path == "/endless") {
    l.unlock();
    // The provider never calls done, so the body goes on until a write fails or the server stops.
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      static const std::string chunk(64 * 1024, 'A');
      return sink.write(chunk.data(), chunk.size());
    });
    return;
  }
  auto it = replies_.find(req.path);
  if (it == replies_.end()) {
    res.status = 404;
    return;
  }
  // The reply is read in place in the map, so the lock stays held until it is copied into the
  // response.
  replyWith(it->second, res);
}

std::string ShareLinks(int n, std::string_view prefix) {
  std::string out;
  // Link 2 gets an id ending in 000000000002, the host s2.example.net and a name ending in %202.
  // The prefix goes in as given, so it must already be percent-encoded.
  for (int i = 0; i < n; ++i)
    out += fmt::format(
        "vless://0f3c9d4e-1111-4222-8333-{:012}@s{}.example.net:443?security=tls"
        "&sni=s{}.example.net#{}%20{}\n",
        i, i, i, prefix, i);
  return out;
}

std::string Base64Body(std::string_view plain) {
  return base64::encode(plain);
}

std::string JsonConfigs(const std::vector<std::string>& remarks) {
  std::string out = "[";
  for (size_t i = 0; i < remarks.size(); ++i) {
    if (i) out += ",";
    // Doubled braces come out as single ones. The remarks are not escaped, so a quote or backslash
    // in one would break the JSON.
    out += fmt::format(
        R"({{"remarks":"{}","outbounds":[{{"protocol":"vless","tag":"proxy","settings":{{"vnext":[{{"address":"j{}.example.net","port":443,"users":[{{"id":"0f3c9d4e-1111-4222-8333-000000000001","encryption":"none"}}]}}]}}}}]}})",
        remarks[i], i);
  }
  return out + "]";
}

}  // namespace tw::testsupport
