/*
 * Serves GET requests on loopback from one script per path, and publishes a release API as a set
 * of such scripts. Each request is recorded, copies its script, may wait for a release or a delay,
 * and then sends its body in one piece or through a provider that trickles, stalls or cuts it.
 * Handlers, waiting tests and the destructor share one mutex and one condition variable, so a
 * change that a waiter looks for is followed by notify_all.
 */
#include "support/mirror.h"

#include <algorithm>

#include "ojson/ojson.h"

namespace tw::testsupport {

Script Reply(std::string body, int status) {
  Script s;
  s.status = status;
  s.body = std::move(body);
  return s;
}

ScriptedServer::ScriptedServer() {
  http_ = std::make_unique<HttpStandIn>([this](httplib::Server& s) {
    s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  });
}

ScriptedServer::~ScriptedServer() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so a handler that has just checked its condition cannot miss the change
    // and sleep through the notify.
    stopping_ = true;
  }
  cv_.notify_all();
  http_.reset();  // joins the handlers, which the flag has woken
}

void ScriptedServer::serve(const std::string& path, Script script) {
  std::lock_guard lock(mu_);
  scripts_[path] = std::move(script);
}

void ScriptedServer::drop(const std::string& path) {
  std::lock_guard lock(mu_);
  scripts_.erase(path);
}

void ScriptedServer::release(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    // Nothing takes the path out again, so a held script served for it later does not wait either.
    released_.insert(path);
  }
  cv_.notify_all();
}

std::string ScriptedServer::url(std::string_view path) const {
  return "http://" + host() + std::string(path);
}

std::string ScriptedServer::host() const {
  return "127.0.0.1:" + std::to_string(http_->port());
}

std::vector<Seen> ScriptedServer::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

bool ScriptedServer::waitAsked(const std::string& path, size_t n,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts since the server started, not since the call. handle records a request before any wait,
  // so one that is still held counts too.
  return cv_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(seen_.begin(), seen_.end(),
                                             [&](const Seen& s) { return s.path == path; })) >= n;
  });
}

bool ScriptedServer::waitStalled(const std::string& path, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return stalled_.count(path) > 0; });
}

bool ScriptedServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // wait_for returns the condition's final value, true only when stopping. A notify_all meant for
  // another waiter does not shorten the pause.
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

void ScriptedServer::handle(const httplib::Request& req, httplib::Response& res) {
  std::optional<Script> script;
  {
    std::lock_guard lock(mu_);
    seen_.push_back({req.path, req.target, req.get_header_value("Authorization")});
    // The path has no query, so a request for /releases?limit=5 finds the script of /releases.
    // Taking a copy lets the waits below run while serve or drop changes the map.
    if (auto it = scripts_.find(req.path); it != scripts_.end()) script = it->second;
  }
  cv_.notify_all();
  if (!script) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return;
  }
  if (script->held) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopping_ || released_.count(req.path) > 0; });
  }
  if (script->delay.count() > 0 && !pause(script->delay)) return;
  res.status = script->status;
  for (const auto& [name, value] : script->headers) res.set_header(name, value);
  body(*script, req.path, res);
}

void ScriptedServer::body(const Script& s, const std::string& path, httplib::Response& res) {
  const bool plain = !s.noLength && !s.stallAfter && !s.cutAfter && s.trickle == 0;
  if (plain) {
    res.set_content(s.body, "application/octet-stream");
    return;
  }
  // A stall wins over a cut, and neither goes past the body: for 10 bytes, stallAfter 4 gives 4
  // and cutAfter 50 gives 10.
  const size_t end =
      std::min(s.body.size(), s.stallAfter.value_or(s.cutAfter.value_or(s.body.size())));
  // Sends the body from offset on as the script says; false ends the connection.
  auto send = [this, s, path, end](size_t offset, httplib::DataSink& sink) {
    // The library calls this again with the next offset as long as it returns true. With trickle 4
    // and end 10 the pieces are 4, 4 and 2, with a pause after the first two; the last call goes
    // on to the ending below. The captures are copies because the calls come after handle has
    // returned.
    if (offset < end) {
      size_t n = s.trickle ? std::min(s.trickle, end - offset) : end - offset;
      if (!sink.write(s.body.data() + offset, n)) return false;
      if (s.trickle && offset + n < end && !pause(s.trickleEvery)) return false;
      if (offset + n < end) return true;
    }
    if (s.stallAfter) {
      {
        std::lock_guard lock(mu_);
        // Marked only once the writes are done, so waitStalled cannot return before the bytes have
        // been handed over.
        stalled_.insert(path);
      }
      cv_.notify_all();
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_; });
      return false;
    }
    if (s.cutAfter) return false;
    // A chunked body ends only with done(); with a length the library stops at the byte count.
    if (s.noLength) sink.done();
    return true;
  };
  if (s.noLength) {
    res.set_chunked_content_provider("application/octet-stream", send);
    return;
  }
  res.set_content_provider(
      s.body.size(), "application/octet-stream",
      [send](size_t offset, size_t, httplib::DataSink& sink) { return send(offset, sink); });
}

// --- the release API -------------------------------------------------------------------------

namespace {

constexpr std::string_view kRepo = "/api/v1/repos/maker/tarnwick";

}  // namespace

ReleaseApiStandIn::ReleaseApiStandIn() = default;

std::string ReleaseApiStandIn::base() const {
  return server_.url(kRepo);
}

std::string ReleaseApiStandIn::assetUrl(const std::string& tag, const std::string& name) const {
  return server_.url("/attachments/" + tag + "/" + name);
}

void ReleaseApiStandIn::publish(const std::vector<ApiRelease>& newestFirst) {
  const std::string repo(kRepo);
  ojson::Array list;
  std::optional<ojson::Value> latest;
  for (const ApiRelease& r : newestFirst) {
    ojson::Array assets;
    for (const ApiAsset& a : r.assets) {
      std::string url = a.url.empty() ? assetUrl(r.tag, a.name) : a.url;
      // The path matches the one assetUrl builds, so the address in the JSON leads to this body.
      if (a.url.empty()) server_.serve("/attachments/" + r.tag + "/" + a.name, Reply(a.body));
      ojson::Ordered asset;
      asset.emplace_back("name", a.name);
      asset.emplace_back("size", a.size ? *a.size : static_cast<int64_t>(a.body.size()));
      asset.emplace_back("browser_download_url", url);
      assets.emplace_back(std::move(asset));
    }
    ojson::Value release = ojson::Ordered{{"tag_name", r.tag},
                                          {"body", r.body},
                                          {"draft", r.draft},
                                          {"published_at", r.publishedAt},
                                          {"assets", std::move(assets)}};
    server_.serve(repo + "/releases/tags/" + r.tag, Reply(ojson::Encode(release).value()));
    // Copied before the next line moves release into the list. Drafts are still listed and served
    // by tag.
    if (!latest && !r.draft) latest = release;
    list.push_back(std::move(release));
  }
  server_.serve(repo + "/releases", Reply(ojson::Encode(ojson::Value(list)).value()));
  // When there are only drafts, the answer of an earlier publish has to go, so that the address
  // gives 404.
  if (latest)
    server_.serve(repo + "/releases/latest", Reply(ojson::Encode(*latest).value()));
  else
    server_.drop(repo + "/releases/latest");
}

}  // namespace tw::testsupport
