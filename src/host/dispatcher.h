// The page's calls, dispatched by name: each call runs on a worker thread of its own (a waiting
// one when there is one), so a call that blocks for minutes holds up no other, and every way it can
// go wrong (an unknown name, arguments of the wrong kind, a failure, a throw) becomes a refusal
// with a text.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "host/host.h"
#include "host/operations.h"
#include "ojson/ojson.h"
#include "util/workers.h"

namespace tw::host {

// What a call answers: its JSON value, or the text it was refused with.
struct Answer {
  bool ok = true;
  ojson::Value value;
  std::string error;
};
using Reply = std::function<void(Answer)>;

class Dispatcher {
 public:
  Dispatcher(const Operations& ops, LogFn log);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The call is an object {"name": text, "args": array}. reply is called exactly once: on the
  // call's worker, or at once on this thread when the call is refused before it runs.
  void dispatch(const ojson::Value& call, Reply reply);
  // Cancels the context of the running calls and waits for them; later calls are refused.
  void close();

 private:
  void run(const Context& ctx, const std::string& name, const Handler& handler, const Args& args,
           const Reply& reply);
  void refuse(std::string_view name, std::string_view why, const Error& e, const Reply& reply);

  const Operations& ops_;
  LogFn log_;
  std::atomic<bool> closed_{false};
  Workers tasks_;
};

// The operation's name as it may stand in the log: valid UTF-8, no control characters, cut.
std::string LoggedName(std::string_view name);

}  // namespace tw::host
