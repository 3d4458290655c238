// The window's test program: the real window with the tests' page and a few operations made
// for the tests. It says what happens, one line at a time on standard output ("started",
// "ready", "report ...", "browser ...", "log ...", "shutdown"), and takes commands on standard
// input ("state", "raise", "resize W H", "centre", "screens", "clipboard", "open", "page NAME
// [JSON]", "quit"). --hidden starts the window hidden, --keep-open keeps it open when asked to
// close.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/window.h"
#include "host/window.h"

namespace tw::hosttest {
tw::host::AssetTable TestPage();
}

namespace {

using tw::Context;
using tw::Error;
using tw::Result;
using tw::host::Host;
namespace ojson = tw::ojson;

std::mutex outMu;

void say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Stands in for the desktop's browser: says what it was asked to open.
class SayingBrowser : public tw::host::BrowserLauncher {
 public:
  tw::Status open(std::string_view url) override {
    say("browser " + std::string(url));
    return {};
  }
};

// A gate that blocks callers until it is opened, or their context ends.
class Gate {
 public:
  bool wait(const Context& ctx) {
    // Registered before the lock is taken, so that it is dropped after the lock is let go.
    auto reg = ctx.onCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_ || ctx.cancelled(); });
    return open_;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Events sent at a steady rate, each answered by the page with a call: the time from the send to
// the call, per event. The first warm ones are sent and answered like the others but left out of
// the figures: they measure the page compiling its handlers, not the path.
class RoundTrips {
 public:
  Result<ojson::Value> run(const Context& ctx, Host& host, int count, int perSecond, int warm) {
    using Clock = std::chrono::steady_clock;
    const int total = count + std::max(warm, 0);
    {
      std::lock_guard lock(mu_);
      sent_.assign(static_cast<size_t>(total), {});
      ms_.assign(static_cast<size_t>(total), -1);
      acked_ = 0;
    }
    const auto period = std::chrono::nanoseconds(1000000000LL / std::max(perSecond, 1));
    const auto start = Clock::now();
    for (int i = 0; i < total && !ctx.done(); ++i) {
      std::this_thread::sleep_until(start + i * period);
      {
        std::lock_guard lock(mu_);
        sent_[static_cast<size_t>(i)] = Clock::now();
      }
      host.emit("rt", ojson::Object{{"id", ojson::Value(i)}});
    }
    auto reg = ctx.onCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return acked_ == total || ctx.cancelled(); });
    if (acked_ != total) return Error("не все события вернулись");
    std::vector<double> ms(ms_.end() - count, ms_.end());
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) {
      return tw::host::numberValue(ms[static_cast<size_t>(q * (count - 1))]);
    };
    return ojson::Value(
        ojson::Object{{"p50", at(0.5)}, {"p99", at(0.99)}, {"count", ojson::Value(count)}});
  }
  void ack(int id) {
    std::lock_guard lock(mu_);
    if (id < 0 || static_cast<size_t>(id) >= ms_.size() || ms_[static_cast<size_t>(id)] >= 0)
      return;
    ms_[static_cast<size_t>(id)] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                  sent_[static_cast<size_t>(id)])
            .count();
    ++acked_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::steady_clock::time_point> sent_;
  std::vector<double> ms_;
  int acked_ = 0;
};

struct Probe {
  tw::desktop::OwnWindow own;
  std::atomic<Host*> window{nullptr};
  Gate gate;
  RoundTrips roundTrips;
  std::atomic<int> recorded{0};
  tw::host::Operations ops;

  // Operations that reach the window are called only after start-up has noted it.
  Host& host() {
    Host* h = window.load();
    if (!h) throw std::runtime_error("окна ещё нет");
    return *h;
  }
  void bind();
  void commands(const Context& ctx);
  void readCommands(int wake);
  void command(const std::string& line);
};

void Probe::bind() {
  ops.bind("Report", [](std::string text) { say("report " + text); });
  ops.bind("Echo", [](ojson::Value v) { return v; });
  ops.bind("Block", [this](const Context& ctx) -> Result<std::string> {
    if (!gate.wait(ctx)) return Error("операция отменена");
    return std::string("отпущена");
  });
  ops.bind("Release", [this] { gate.open(); });
  ops.bind("Fail", []() -> tw::Status { return Error("отказано по просьбе теста"); });
  ops.bind("Throw", []() -> int { throw std::runtime_error("сломалось внутри операции"); });
  ops.bind("Typed", [](std::string s, int64_t n, bool b) {
    return s + ":" + std::to_string(n) + ":" + (b ? "да" : "нет");
  });
  ops.bind("Record", [this] { ++recorded; });
  ops.bind("Recorded", [this] { return static_cast<int64_t>(recorded.load()); });
  ops.bind("EmitPing", [this](int64_t n) { host().emit("ping", ojson::Value(n)); });
  ops.bind("EmitBad", [this] {
    host().emit("bad", ojson::Object{{"text", ojson::Value(std::string("до\xff\xfeпосле"))},
                                     {std::string("ключ\xc3"), ojson::Value(true)}});
  });
  // Events from several threads at once; each thread numbers its own.
  ops.bind("Burst", [this](int threads, int each) {
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
      senders.emplace_back([this, t, each] {
        for (int i = 0; i < each; ++i)
          host().emit("tick", ojson::Object{{"t", ojson::Value(t)}, {"i", ojson::Value(i)}});
      });
    }
    for (auto& s : senders) s.join();
  });
  ops.bind("Quit", [this] { host().quit(); });
  ops.bind("Loaded", [] { say("loaded"); });
  ops.bind("Answered", [] { say("answered"); });
  ops.bind("RoundTrips", [this](const Context& ctx, int count, int perSecond, int warm) {
    return roundTrips.run(ctx, host(), count, perSecond, warm);
  });
  ops.bind("Ack", [this](int id) { roundTrips.ack(id); });
}

void Probe::command(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (word == "state") {
    auto f = own.WindowState();
    say(std::string("state ") + (f.visible ? "true" : "false") + " " +
        (f.active ? "true" : "false"));
  } else if (word == "raise") {
    own.RaiseOwnWindow();
    say("raised");
  } else if (word == "resize") {
    int w = 0, h = 0;
    in >> w >> h;
    host().resize(w, h);
    say("resized");
  } else if (word == "centre") {
    host().centre();
    say("centred");
  } else if (word == "screens") {
    std::string out = "screens";
    for (const auto& s : host().screens()) {
      out += " " + std::to_string(s.width) + "x" + std::to_string(s.height) +
             (s.current ? "c" : "") + (s.primary ? "p" : "");
    }
    say(out);
  } else if (word == "clipboard") {
    auto text = host().clipboardRead();
    say(text.ok() ? "clipboard " + *text : "clipboard-error " + text.error().text());
  } else if (word == "page") {
    std::string name, arg;
    in >> name;
    std::getline(in, arg);
    ojson::Value argument;
    if (arg.find_first_not_of(' ') != std::string::npos) {
      auto decoded = ojson::Decode(arg);
      if (decoded.ok()) argument = std::move(decoded).value();
    }
    host().emit("run", ojson::Object{{"name", ojson::Value(name)}, {"arg", argument}});
  } else if (word == "quit") {
    host().quit();
  } else {
    say("unknown " + word);
  }
}

// Reads commands until the input ends (then the program quits) or the program quits.
void Probe::commands(const Context& ctx) {
  const int wake = eventfd(0, EFD_CLOEXEC);
  {
    auto reg = ctx.onCancel([wake] {
      uint64_t one = 1;
      (void)!write(wake, &one, sizeof one);
    });
    readCommands(wake);
  }
  close(wake);
}

void Probe::readCommands(int wake) {
  std::string pending;
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) break;
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      host().quit();
      break;
    }
    pending.append(buf, static_cast<size_t>(n));
    for (size_t at; (at = pending.find('\n')) != std::string::npos;) {
      command(pending.substr(0, at));
      pending.erase(0, at + 1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Probe probe;
  probe.bind();
  tw::host::HostSetup setup;
  setup.window.title = "Проба окна";
  setup.window.devTools = true;
  bool keepOpen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--data" && i + 1 < argc) setup.window.webDataDir = argv[++i];
    if (a == "--hidden") setup.window.startHidden = true;
    if (a == "--keep-open") keepOpen = true;
  }
  SayingBrowser browser;
  setup.assets = tw::hosttest::TestPage();
  setup.operations = &probe.ops;
  setup.browser = &browser;
  setup.own = &probe.own;
  setup.log = [](std::string_view line) { say("log " + std::string(line)); };
  setup.hooks.startup = [&probe](const Context& ctx, Host& h) {
    probe.window = &h;
    say("started");
    probe.commands(ctx);
  };
  setup.hooks.pageReady = [](Host&) { say("ready"); };
  setup.hooks.beforeClose = [keepOpen](Host&) {
    say("close-request");
    return keepOpen;
  };
  setup.hooks.shutdown = [](Host&) { say("shutdown"); };
  tw::Status run = tw::host::RunWindow(setup);
  if (!run.ok()) {
    say("error " + run.error().text());
    return 1;
  }
  return 0;
}
