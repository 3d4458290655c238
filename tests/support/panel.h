// A subscription panel on loopback: answers programmed per path (status, body, headers), the
// request headers it received, redirect chains, an endless body, and answers held back until the
// test releases them. Two raw ports stand for what no HTTP server would do: a body cut short and
// a server that never answers.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/support.h"

namespace tw::testsupport {

class PanelStandIn {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  // Paths that answer on their own, besides the programmed ones:
  //   "/redirect/N" redirects to "/redirect/N-1"; "/redirect/0" answers like "/ok".
  //   "/endless" sends a body that never ends, as fast as it is read.
  PanelStandIn();
  ~PanelStandIn();
  PanelStandIn(const PanelStandIn&) = delete;
  PanelStandIn& operator=(const PanelStandIn&) = delete;

  // Answers the path with the reply from now on.
  void serve(const std::string& path, Reply reply);
  std::string url(std::string_view path) const;
  int port() const { return http_->port(); }
  // A body cut short: a length header of 1000 bytes, 20 sent, then the connection closes.
  std::string cutShortUrl() const;
  // Accepts and reads, never answers (until the stand-in goes).
  std::string silentUrl() const;

  // Requests that reached a path, held ones included.
  int requests(const std::string& path) const;
  // The headers of the latest request to any path, names lower-cased.
  std::map<std::string, std::string> lastHeaders() const;

  // Requests to the path wait, once they arrived, until release().
  void hold(const std::string& path);
  void release();
  // Waits until n requests to the path are being held; false after the time-out.
  bool waitHeld(const std::string& path, int n, std::chrono::milliseconds timeout);

 private:
  void answer(const httplib::Request& req, httplib::Response& res);
  void replyWith(const Reply& r, httplib::Response& res);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> counts_;
  std::map<std::string, int> heldNow_;
  std::map<std::string, std::string> last_;
  std::string heldPath_;
  bool released_ = false;
  bool closing_ = false;
  std::unique_ptr<HttpStandIn> http_;
  std::unique_ptr<RawServer> cut_;
  std::unique_ptr<RawServer> silent_;
};

// Bodies the way panels send them.
std::string ShareLinks(int n, std::string_view prefix = "Сервер");  // one vless link a line
std::string Base64Body(std::string_view plain);
// A JSON list of whole core configurations, named by "remarks".
std::string JsonConfigs(const std::vector<std::string>& remarks);

}  // namespace tw::testsupport
