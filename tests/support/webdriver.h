// A small client of WebKitWebDriver (the W3C WebDriver protocol, JSON over HTTP on loopback): one
// session on a program that allows WebKit's automation, and the few commands the whole-program
// test uses. The test starts the driver itself (DriverArgs) in the session the program needs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ojson/ojson.h"
#include "util/result.h"

namespace httplib {
class Client;
}

namespace tw::testsupport {

// The driver's command line, listening on 127.0.0.1 only. With a target ("127.0.0.1:<port>", the
// WEBKIT_INSPECTOR_SERVER of a program already running) it drives that program instead of
// starting one: a program started again by another process is reached that way.
std::vector<std::string> DriverArgs(int port, const std::string& target = "");

class WebDriver {
 public:
  // The driver listening on the port; the calls wait for it up to the bound.
  WebDriver(int port, std::chrono::seconds bound);
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Starts the program with its arguments and opens a session on its window; the driver's
  // refusal as the error.
  Status start(const std::string& binary, const std::vector<std::string>& args);
  // Opens a session on the running program the driver was given as its target.
  Status attach();
  // The same once the program's window takes automation, which it does only when its inspector
  // listens: until then the session is refused. Gives up when the program has gone.
  Status attachWhile(const std::function<bool()>& alive, std::chrono::seconds bound);
  // Ends the session; the driver kills the program it started.
  Status stop();

  // The script's value (a function body; `arguments` holds args).
  Result<ojson::Value> run(std::string_view script, ojson::Array args = {});
  // A script that ends by calling its last argument with the answer; awaits promises that way.
  Result<ojson::Value> runAsync(std::string_view script, ojson::Array args = {});
  // The element's id for a CSS selector.
  Result<std::string> find(std::string_view css);
  Status click(const std::string& element);
  Status type(const std::string& element, std::string_view text);
  // The window as a PNG file.
  Status screenshot(const std::string& path);

 private:
  Status open(ojson::Object alwaysMatch);
  Result<ojson::Value> call(std::string_view method, const std::string& path,
                            const ojson::Value& body);
  std::string session(std::string_view tail) const { return "/session/" + id_ + std::string(tail); }

  std::unique_ptr<httplib::Client> http_;
  std::string id_;
};

}  // namespace tw::testsupport
