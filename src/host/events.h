// The events for the page: sent from any thread, kept in one queue in the order they were sent
// and delivered on the window's thread as calls of the page's dispatcher. Events sent before
// the page is ready wait for it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "host/fifo.h"
#include "ojson/ojson.h"
#include "util/result.h"

namespace tw::host {

// The script that hands one event to the page. Texts that are not valid UTF-8 come out repaired.
Result<std::string> DispatchScript(std::string_view name, const ojson::Value& payload);

class EventQueue {
 public:
  // wake asks the window's thread to drain; the queue starts shut until the page is ready.
  explicit EventQueue(std::function<void()> wake) : fifo_(std::move(wake), false) {}

  // Fails only for a payload that is not JSON (a malformed number); nothing is queued then.
  Status push(std::string_view name, const ojson::Value& payload);
  // The scripts of up to max waiting events, oldest first, as one script; true when more wait.
  bool take(std::string& script, size_t max);
  void setPageReady(bool ready) { fifo_.setOpen(ready); }
  void close() { fifo_.close(); }
  size_t waiting() const { return fifo_.size(); }

 private:
  Fifo<std::string> fifo_;
};

}  // namespace tw::host
