// Stand-ins of the update channel's servers on loopback: a file server scripted per path (delay,
// status, body, a stall after some bytes, a trickle, no Content-Length, a body cut short, an
// answer held until the test lets it go) and, on top of it, a release API with releases and
// their assets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/support.h"

namespace tw::testsupport {

// How one path answers. Paths without a script answer 404.
struct Script {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // such as Location
  std::chrono::milliseconds delay{0};                        // before the answer
  bool held = false;                                         // no answer before release(path)
  bool noLength = false;                                     // chunked, without Content-Length
  // Sends this many bytes of the body, then nothing more while the server lives.
  std::optional<size_t> stallAfter;
  // Announces the whole body's length but closes the connection after this many bytes.
  std::optional<size_t> cutAfter;
  // Above 0: the body goes out in pieces of this many bytes, one every trickleEvery.
  size_t trickle = 0;
  std::chrono::milliseconds trickleEvery{100};
};

// A plain answer.
Script Reply(std::string body, int status = 200);

// A request as the server saw it.
struct Seen {
  std::string path;
  std::string target;  // with the query
  std::string authorization;
};

class ScriptedServer {
 public:
  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  void serve(const std::string& path, Script script);
  void drop(const std::string& path);
  // Lets the held answers of the path go, now and later.
  void release(const std::string& path);

  // "http://127.0.0.1:<port>" followed by the path.
  std::string url(std::string_view path = "") const;
  std::string host() const;  // "127.0.0.1:<port>"
  std::vector<Seen> seen() const;
  // Waits until the path was asked for at least n times.
  bool waitAsked(const std::string& path, size_t n, std::chrono::milliseconds timeout) const;
  // Waits until an answer of the path has sent all it will before its stall.
  bool waitStalled(const std::string& path, std::chrono::milliseconds timeout) const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  // Waits for the duration or until the server stops; false once it stops.
  bool pause(std::chrono::milliseconds d);
  void body(const Script& s, const std::string& path, httplib::Response& res);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Script> scripts_;
  std::set<std::string> released_;
  std::set<std::string> stalled_;
  std::vector<Seen> seen_;
  std::unique_ptr<HttpStandIn> http_;
};

struct ApiAsset {
  ApiAsset(std::string n, std::string b, std::optional<int64_t> sz = std::nullopt,
           std::string u = {})
      : name(std::move(n)), body(std::move(b)), size(sz), url(std::move(u)) {}
  std::string name;
  std::string body;             // served at the asset's address on the stand-in
  std::optional<int64_t> size;  // the size the API states; the body's when not given
  std::string url;              // the download address; the stand-in's own when empty
};

struct ApiRelease {
  std::string tag;
  std::string body;
  bool draft = false;
  std::string publishedAt;
  std::vector<ApiAsset> assets;
};

// A release API of a Gitea server for one repository: "/releases" (with "?limit="), the latest
// release and the releases by tag, with their assets.
class ReleaseApiStandIn {
 public:
  ReleaseApiStandIn();
  // The API base: "http://127.0.0.1:<port>/api/v1/repos/maker/tarnwick".
  std::string base() const;
  // Replaces the releases, newest first; the latest is the first that is not a draft.
  void publish(const std::vector<ApiRelease>& newestFirst);
  // The address at which the stand-in serves an asset of a release.
  std::string assetUrl(const std::string& tag, const std::string& name) const;
  ScriptedServer& server() { return server_; }

 private:
  ScriptedServer server_;
};

}  // namespace tw::testsupport
