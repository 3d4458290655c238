/*
 * Runs the core as a child process, collects its output and tells when it accepts connections and
 * when it has ended. Start prepares the files, spawns the child and leaves a background task
 * passing output through LineSplitter to the Ring and the line callback. The run and its done
 * latch are shared pointers, so a waiter keeps them alive after Stop takes the run away. The state
 * is copied under mu_ and waited on without it. TestConfig stands apart: it runs the core once in
 * test mode and uses none of that state.
 */
#include "core/process.h"

#include <algorithm>
#include <atomic>

#include "core/child.h"
#include "core/texts.h"
#include "util/text.h"

namespace tw::core {

void Latch::set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool Latch::isSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

bool Latch::waitFor(Clock::duration d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return set_; });
}

bool Latch::wait(const Context& ctx, Clock::duration d) const {
  auto wake = ctx.onCancel([this] {
    // Taking the lock keeps the wake-up from falling between a waiter's check of the condition and
    // its sleep, where it would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  auto until = Clock::now() + d;
  if (auto dl = ctx.deadline(); dl && *dl < until) until = *dl;
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [&] { return set_ || ctx.cancelled(); });
  // A timeout and a cancelled context both give false, so a caller that needs the difference must
  // ask ctx.
  return set_;
}

void Ring::add(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
  // With max_ at 3, a fourth line makes the range to erase one line long, the oldest.
  if (lines_.size() > max_) lines_.erase(lines_.begin(), lines_.end() - ptrdiff_t(max_));
}

std::vector<std::string> Ring::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string Ring::last(size_t n, std::string_view sep) const {
  std::lock_guard lock(mu_);
  // For n = 3 and five lines this starts at index 2; with three lines or fewer it starts at 0 and
  // takes them all.
  size_t from = lines_.size() > n ? lines_.size() - n : 0;
  return join(std::vector<std::string>(lines_.begin() + ptrdiff_t(from), lines_.end()),
              std::string(sep));
}

// Feeding "ab\ncd" delivers "ab" and keeps "cd" until a later newline or finish().
bool LineSplitter::feed(std::string_view bytes, const std::function<void(std::string)>& onLine) {
  while (!overflowed_ && !bytes.empty()) {
    size_t nl = bytes.find('\n');
    std::string_view piece = bytes.substr(0, nl);
    // The limit covers the kept part plus the new piece. Passing it is final: the unfinished line
    // is dropped and later calls deliver nothing.
    if (buf_.size() + piece.size() > max_) {
      overflowed_ = true;
      buf_.clear();
      buf_.shrink_to_fit();
      break;
    }
    buf_.append(piece);
    if (nl == std::string_view::npos) break;
    bytes.remove_prefix(nl + 1);
    if (!buf_.empty() && buf_.back() == '\r') buf_.pop_back();
    onLine(std::move(buf_));
    // A moved-from string has unspecified contents, so it is emptied before the next line is
    // gathered.
    buf_.clear();
  }
  return !overflowed_;
}

void LineSplitter::finish(const std::function<void(std::string)>& onLine) {
  if (overflowed_ || buf_.empty()) return;
  if (buf_.back() == '\r') buf_.pop_back();
  onLine(std::move(buf_));
  buf_.clear();
}

struct Process::Run {
  std::shared_ptr<Child> child;
  Latch started;  // the core wrote the line that says it runs
};

namespace {

// "... core: Xray 25.1.1 started", as the core writes once its inbounds listen. Only a hint
// to try the port at once: readiness is always confirmed with a connection.
bool isStartedLine(std::string_view line) {
  return line.ends_with(" started");
}

// Between tries of a core's port: short at first, as most cores listen within milliseconds.
constexpr auto kFirstRetry = std::chrono::milliseconds(1);
constexpr auto kLongestRetry = std::chrono::milliseconds(4);

// The core runs from the descriptors its folder was checked and filled through.
SpawnSpec coreSpec(const ReadyCore& core, std::vector<std::string> args,
                   const Confinement& confine = {}) {
  SpawnSpec spec;
  spec.confine = confine;
  spec.exe = core.folder.path() + "/" + std::string(kExeName);
  // Both descriptors stay owned by the ReadyCore, which must live until the child is spawned.
  spec.exeFd = core.exe.get();
  spec.args = std::move(args);
  spec.dir = core.folder.path();
  spec.dirFd = core.folder.fd();
  spec.env = core.env;
  spec.inheritEnv = false;
  return spec;
}

}  // namespace

Process::Process(Files& files, size_t keep, std::function<void(const std::string&)> onLine)
    : files_(files), ring_(keep), onLine_(std::move(onLine)) {}

Process::~Process() {
  Stop();
}

Status Process::Start(const std::string& configPath, const Confinement& confine) {
  std::lock_guard lock(mu_);
  // A core that ends by itself does not clear run_; Stop does, so starting again after an exit
  // needs a Stop first.
  if (run_) return Error(texts::kAlreadyRunning);
  auto core = files_.Prepare();
  if (!core) return core.error();
  auto child = Child::spawn(coreSpec(*core, {"run", "-c", configPath}, confine));
  if (!child) return child.error();

  auto run = std::make_shared<Run>();
  run->child = std::move(*child);
  auto done = std::make_shared<Latch>();
  run_ = run;
  done_ = done;
  exitError_.reset();
  // The task holds its own run and done, so it can finish with an old core even after Stop and a
  // new Start have replaced the members.
  tasks_.spawn([this, run, done](const Context&) {
    LineSplitter lines;
    auto deliver = [this, &run](std::string line) {
      if (isStartedLine(line)) run->started.set();
      ring_.add(line);
      if (onLine_) onLine_(line);
    };
    ExitStatus st = run->child->pump([&](std::string_view bytes) { lines.feed(bytes, deliver); });
    lines.finish(deliver);
    {
      std::lock_guard lock(mu_);
      // A newer Start may have replaced done_, and an old core's exit must not be recorded as the
      // new one's. An empty string means a successful exit, an unset value that none is recorded.
      if (done_ == done) exitError_ = st.success() ? std::string() : st.text();
    }
    // Set after the reason is stored, so whoever sees the latch set also finds exitError_ filled
    // in.
    done->set();
  });
  return okStatus();
}

std::shared_ptr<const Latch> Process::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

bool Process::AwaitReady(const Context& ctx, int port, Clock::duration timeout) const {
  std::shared_ptr<Run> run;
  std::shared_ptr<Latch> done;
  {
    std::lock_guard lock(mu_);
    run = run_;
    done = done_;
  }
  if (!done) return false;
  const auto deadline = Clock::now() + timeout;
  bool heardStart = false;
  // The pauses double up to the limit: 1, 2, 4, then 4 ms each time.
  for (Clock::duration step = kFirstRetry; Clock::now() < deadline;
       step = std::min<Clock::duration>(2 * step, kLongestRetry)) {
    // Another program on the port (a core of another run that took it first) answers too; what
    // it answers is not this core's, and this core cannot listen there.
    if (PortOpen(port) && (!run || ListenerOwner(port, run->child->pid()) != PortOwner::Other))
      return true;
    if (done->isSet() || ctx.done()) return false;
    auto wait = std::min<Clock::duration>(step, deadline - Clock::now());
    // Until the core says it runs, its line ends the pause early; after that only its exit does.
    if (run && !heardStart) {
      heardStart = run->started.wait(ctx, wait);
    } else if (done->wait(ctx, wait)) {
      return false;
    }
  }
  return false;
}

// Joins the exit reason, if the core has ended, with its last three lines: exit text "E" and lines
// "a" and "b" give "(E) a | b". With neither, the result is empty, which NotReadyReason replaces
// with its own text.
std::string Process::FailureReason() const {
  std::string text;
  {
    std::lock_guard lock(mu_);
    if (done_ && done_->isSet() && exitError_)
      text = exitError_->empty() ? texts::kCoreEnded : "(" + *exitError_ + ")";
  }
  std::string last = ring_.last(3, " | ");
  if (!last.empty()) text += " " + last;
  return trim(text);
}

std::string Process::NotReadyReason() const {
  std::string reason = FailureReason();
  return reason.empty() ? texts::kCoreSilent : reason;
}

void Process::Stop() {
  std::shared_ptr<Run> run;
  std::shared_ptr<Latch> done;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock, so of two concurrent calls only one gets the run and kills the
    // child.
    run = std::move(run_);
    run_.reset();
    done = done_;
  }
  if (!run) return;
  run->child->kill();
  // mu_ must be free during this wait: the output task locks it to record the exit before setting
  // the latch, and would otherwise be held up for the full 3 seconds.
  done->waitFor(std::chrono::seconds(3));
}

int Process::Pid() const {
  std::lock_guard lock(mu_);
  // Start sets run_ and done_ under one lock, so a run implies a latch. 0 means that no core is
  // running.
  if (!run_ || done_->isSet()) return 0;
  return run_->child->pid();
}

TestConfigResult TestConfig(const Context& ctx, Files& files, const std::string& configPath) {
  auto core = files.Prepare();
  if (!core) return {};
  auto child = Child::spawn(coreSpec(*core, {"run", "-test", "-c", configPath}));
  if (!child) return {};
  std::shared_ptr<Child> c = std::move(*child);
  std::atomic<bool> finished{false};
  std::string out;
  ExitStatus st;
  {
    TaskGroup watch(ctx);
    // Kills the child once the wait is cancelled, which lets pump below come to an end. finished
    // is set before the scope closes, so a watcher waking after that leaves the ended child alone.
    watch.spawn([&](const Context& wctx) {
      while (wctx.sleep(std::chrono::hours(1))) {
      }
      if (!finished) c->kill();
    });
    constexpr size_t kMaxOutput = size_t(16) << 20;
    st = c->pump([&](std::string_view bytes) {
      // Keeps the first 16 MiB and drops the rest while still reading: with 10 bytes of room left,
      // a 4096-byte piece adds 10.
      if (out.size() < kMaxOutput) out.append(bytes.substr(0, kMaxOutput - out.size()));
    });
    finished = true;
  }
  // Only a failure exit of the core itself counts as a verdict on the configuration. A core that
  // could not be prepared, spawned or waited for, or a cancelled test, gives the same empty result
  // as success.
  if (!st.success() && st.waitError.empty() && !ctx.done()) return {std::move(out), true};
  return {};
}

}  // namespace tw::core
