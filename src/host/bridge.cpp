/*
 * Builds the script that gives the page its window.twHost object and handles the text passing both
 * ways. The script adds the token to each request and posts it as JSON, and OpenMessage checks
 * token and kind before giving out a Message. AnswerText wraps the outcome as JSON, which the
 * script turns back into a value or a thrown error. The address helpers sort web addresses from
 * the page's own and map the latter to assets.
 */
#include "host/bridge.h"

#include <array>

#include "util/random.h"
#include "util/text.h"

namespace tw::host {

namespace {

// These are the names the script passes to ask; a call added there but not here would be turned
// away by OpenMessage.
constexpr std::array<std::string_view, 5> kKinds = {"invoke", "clipboardRead", "clipboardWrite",
                                                    "openURL", "startDrag"};

// The page may read neither the token nor the handler from the object: both live in the closure.
constexpr std::string_view kScriptHead = R"js((function () {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.twHost;
  if (!handler || window.twHost) return;
  const post = handler.postMessage.bind(handler);
  const token = ")js";

// The head ends inside an open string literal, which this piece closes. The token goes in between
// unescaped, so it must hold no quote, backslash or line break.
constexpr std::string_view kScriptMiddle = R"js(";
  const softwareGl = )js";

// In ask, token and call come last in Object.assign, so fields of body cannot replace them. Each
// on() makes its own entry, so a function registered twice is removed one registration at a time.
// __dispatch walks a copy of the list, so a callback that unsubscribes does not make the next one
// be skipped, and one that throws does not stop the rest.
constexpr std::string_view kScriptTail = R"js(;
  const listeners = new Map();
  const textOf = (e, fallback) => {
    const t = e && e.message ? String(e.message) : typeof e === "string" ? e : "";
    return t !== "" ? t : fallback;
  };
  const ask = (call, body) => {
    let text;
    try {
      text = JSON.stringify(Object.assign({}, body, { token: token, call: call }));
    } catch (e) {
      return Promise.reject("аргументы не переводятся в JSON: " + textOf(e, "ошибка"));
    }
    return post(text).then(
      (reply) => {
        const a = JSON.parse(reply);
        if (a.ok) return a.value;
        throw a.error;
      },
      (e) => {
        throw textOf(e, "программа не ответила");
      }
    );
  };
  const nothing = () => undefined;
  const api = {
    softwareGl: softwareGl,
    invoke(name, args) {
      return ask("invoke", { name: name, args: args === undefined ? [] : args });
    },
    on(event, cb) {
      const entry = { cb: cb };
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(entry);
      return () => {
        const list = listeners.get(event);
        const at = list ? list.indexOf(entry) : -1;
        if (at >= 0) list.splice(at, 1);
      };
    },
    clipboardRead() {
      return ask("clipboardRead", {});
    },
    clipboardWrite(text) {
      return ask("clipboardWrite", { text: String(text) }).then(nothing);
    },
    openURL(url) {
      return ask("openURL", { url: String(url) }).then(nothing);
    },
    startDrag() {
      ask("startDrag", {}).catch(nothing);
    },
    __dispatch(name, payload) {
      const list = listeners.get(name);
      if (!list) return;
      for (const entry of list.slice()) {
        try {
          entry.cb(payload);
        } catch (e) {
          console.error(e);
        }
      }
    },
  };
  Object.defineProperty(window, "twHost", {
    value: Object.freeze(api),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)js";

// Gathers the differences of all bytes instead of stopping at the first, so the time taken does
// not tell how many leading characters matched; only a different length returns early.
bool equalTimeIndependent(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string NewToken() {
  return hexEncode(randomBytes(16));
}

std::string BridgeScript(std::string_view token, bool softwareGl) {
  std::string s(kScriptHead);
  s.append(token).append(kScriptMiddle).append(softwareGl ? "true" : "false").append(kScriptTail);
  return s;
}

std::optional<Message> OpenMessage(std::string_view text, std::string_view token) {
  auto v = ojson::Decode(text);
  if (!v.ok() || !v->isObject()) return std::nullopt;
  const ojson::Object& o = v->asObject();
  const ojson::Value* t = ojson::Find(o, "token");
  const ojson::Value* kind = ojson::Find(o, "call");
  if (!t || !t->isString() || !equalTimeIndependent(t->asString(), token)) return std::nullopt;
  if (!kind || !kind->isString()) return std::nullopt;
  for (std::string_view k : kKinds) {
    // The kind is copied from the table, because the parsed one lives inside the value being moved
    // out.
    if (kind->asString() == k) return Message{std::string(k), std::move(v).value()};
  }
  return std::nullopt;
}

std::string AnswerText(const Answer& a) {
  if (a.ok) {
    auto value = ojson::Encode(a.value);
    if (value.ok()) return R"({"ok":true,"value":)" + *value + "}";
    // Goes one level deep at most: the second call has ok false and takes the error branch.
    return AnswerText(Answer{false, {}, "ответ операции не переводится в JSON"});
  }
  auto text = ojson::Encode(ojson::Value(a.error.empty() ? "ошибка без описания" : a.error));
  return R"({"ok":false,"error":)" + text.valueOr(R"("ошибка")") + "}";
}

bool IsWebAddress(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() <= prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

bool IsPageAddress(std::string_view uri) {
  if (uri.substr(0, kPageOrigin.size()) != kPageOrigin) return false;
  if (uri.size() == kPageOrigin.size()) return true;
  const char next = uri[kPageOrigin.size()];
  return next == '/' || next == '?' || next == '#';
}

std::string AssetPathOf(std::string_view uri) {
  std::string_view rest = uri.substr(std::min(uri.size(), kPageOrigin.size()));
  rest = rest.substr(0, rest.find_first_of("?#"));
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return rest.empty() ? std::string("index.html") : std::string(rest);
}

}  // namespace tw::host
