/*
 * Speaks the WebDriver protocol over loopback HTTP for the tests. Session commands build a JSON
 * body and a path under the stored session id, and pass both to call(), which sends the request
 * and unwraps the reply's "value" or turns a failure into an error. The id is set by open(), which
 * start() and attach() share, and cleared by stop(), so one of those two has to succeed before
 * scripts, element commands or screenshots.
 */
#include "support/webdriver.h"

#include <httplib.h>

#include <fstream>

#include "support/support.h"
#include "util/base64.h"

namespace tw::testsupport {

namespace {

// The W3C name of an element reference's member.
constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";

// Both members are sent even when there are no arguments, because the protocol requires "args" to
// be an array.
ojson::Value scriptBody(std::string_view script, ojson::Array args) {
  ojson::Object o;
  o["script"] = std::string(script);
  o["args"] = std::move(args);
  return ojson::Value(std::move(o));
}

}  // namespace

std::vector<std::string> DriverArgs(int port, const std::string& target) {
  std::vector<std::string> args{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port),
                                "--host=127.0.0.1"};
  if (!target.empty()) args.push_back("--target=" + target);
  return args;
}

// The bound applies to connecting, reading and writing separately, so one call can take longer
// than it in total.
WebDriver::WebDriver(int port, std::chrono::seconds bound)
    : http_(std::make_unique<httplib::Client>("127.0.0.1", port)) {
  http_->set_connection_timeout(bound);
  http_->set_read_timeout(bound);
  http_->set_write_timeout(bound);
}

// Defined here because the header only forward-declares httplib::Client, and destroying http_
// needs the complete type. A failed stop() is dropped, as a destructor has no way to return it.
WebDriver::~WebDriver() {
  if (!id_.empty()) (void)stop();
}

// The body is encoded for POST only; GET and DELETE ignore it, so their callers pass {}.
Result<ojson::Value> WebDriver::call(std::string_view method, const std::string& path,
                                     const ojson::Value& body) {
  std::string text = "{}";
  if (method == "POST") {
    auto encoded = ojson::Encode(body);
    if (!encoded) return encoded.error();
    text = std::move(*encoded);
  }
  httplib::Result r = method == "GET"      ? http_->Get(path)
                      : method == "DELETE" ? http_->Delete(path)
                                           : http_->Post(path, text, "application/json");
  // False only when no HTTP response came at all; a refusal by the driver is still a response and
  // is caught by its status below.
  if (!r) return Error("драйвер не ответил на " + path + ": " + httplib::to_string(r.error()));
  auto doc = ojson::DecodeObject(r->body);
  if (!doc) return doc.error().wrap("ответ драйвера на " + path);
  const ojson::Value* value = ojson::Find(*doc, "value");
  if (!value) return Error("в ответе драйвера нет value: " + r->body);
  if (r->status != 200) {
    return Error("драйвер отказал (" + std::to_string(r->status) + "): " + r->body);
  }
  return *value;
}

Status WebDriver::start(const std::string& binary, const std::vector<std::string>& args) {
  ojson::Array argList;
  for (const auto& a : args) argList.emplace_back(a);
  ojson::Object browser;
  browser["binary"] = binary;
  browser["args"] = std::move(argList);
  ojson::Object always;
  always["webkitgtk:browserOptions"] = std::move(browser);
  return open(std::move(always));
}

Status WebDriver::attach() {
  return open({});
}

Status WebDriver::attachWhile(const std::function<bool()>& alive, std::chrono::seconds bound) {
  Status s = Error("сессии не было");
  // Each try overwrites s, so the caller gets the last refusal, not a bare timeout. attach() runs
  // before alive() is asked, so a program that has gone still gets one last try.
  WaitUntil([&] { return (s = attach()).ok() || !alive(); }, bound, std::chrono::milliseconds(200));
  return s;
}

// attach() passes an empty object, which sends {"capabilities":{"alwaysMatch":{}}}; start() puts
// the binary and its arguments inside alwaysMatch.
Status WebDriver::open(ojson::Object always) {
  ojson::Object caps;
  caps["alwaysMatch"] = std::move(always);
  ojson::Object body;
  body["capabilities"] = std::move(caps);
  auto answer = call("POST", "/session", ojson::Value(std::move(body)));
  if (!answer) return answer.error();
  id_ = ojson::StringOr(answer->asObject(), "sessionId", "");
  if (id_.empty()) return Error("драйвер не дал сессии");
  return okStatus();
}

Status WebDriver::stop() {
  if (id_.empty()) return okStatus();
  auto answer = call("DELETE", session(""), {});
  // Cleared before the answer is checked, so after a failed DELETE neither a second stop() nor the
  // destructor sends it again.
  id_.clear();
  if (!answer) return answer.error();
  return okStatus();
}

Result<ojson::Value> WebDriver::run(std::string_view script, ojson::Array args) {
  return call("POST", session("/execute/sync"), scriptBody(script, std::move(args)));
}

Result<ojson::Value> WebDriver::runAsync(std::string_view script, ojson::Array args) {
  return call("POST", session("/execute/async"), scriptBody(script, std::move(args)));
}

Result<std::string> WebDriver::find(std::string_view css) {
  ojson::Object body;
  body["using"] = "css selector";
  body["value"] = std::string(css);
  auto answer = call("POST", session("/element"), ojson::Value(std::move(body)));
  if (!answer) return answer.error();
  // An element reference is an object whose kElement member holds the id; click() and type() put
  // that id into their paths.
  if (!answer->isObject()) return Error("драйвер не дал элемента");
  return ojson::StringOr(answer->asObject(), kElement, "");
}

Status WebDriver::click(const std::string& element) {
  // A POST body must be a JSON object even when the command has no parameters, hence the explicit
  // empty one.
  auto answer = call("POST", session("/element/" + element + "/click"), ojson::Object{});
  if (!answer) return answer.error();
  return okStatus();
}

Status WebDriver::type(const std::string& element, std::string_view text) {
  ojson::Object body;
  body["text"] = std::string(text);
  auto answer =
      call("POST", session("/element/" + element + "/value"), ojson::Value(std::move(body)));
  if (!answer) return answer.error();
  return okStatus();
}

Status WebDriver::screenshot(const std::string& path) {
  auto answer = call("GET", session("/screenshot"), {});
  if (!answer) return answer.error();
  if (!answer->isString()) return Error("драйвер не дал снимка");
  auto png = base64::decode(answer->asString());
  if (!png) return Error("снимок не в base64");
  std::ofstream out(path, std::ios::binary);
  out << *png;
  if (!out) return Error("снимок не записан: " + path);
  return okStatus();
}

}  // namespace tw::testsupport
