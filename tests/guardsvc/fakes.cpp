/*
 * Stands in for what the Guard service works with, and lets a test steer and watch it. Apply hands
 * out switches that keep a reference to the FakeKillSwitches that made them and report their close
 * to it, so that object must outlive them. One mutex guards its shared state, and one condition
 * variable serves both the waits for a close and the pause of an Apply. Client and NotifySocket
 * use real Unix sockets, while ScriptedConnection stays in memory.
 */
#include "guardsvc/fakes.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace tw::guardsvc::test {

class FakeKillSwitch final : public KillSwitch {
 public:
  explicit FakeKillSwitch(FakeKillSwitches& owner) : owner_(owner) {}
  ~FakeKillSwitch() override { (void)Close(); }
  Status PermitInterface(uint32_t ifindex) override {
    std::lock_guard lock(owner_.mu_);
    owner_.permitted_.push_back(ifindex);
    return {};
  }
  Status Close() override {
    // closed_ lets the count drop once per switch: an explicit Close() followed by the
    // destructor's takes 1 off live_, not 2.
    if (!closed_) owner_.closed();
    closed_ = true;
    return {};
  }

 private:
  FakeKillSwitches& owner_;
  bool closed_ = false;
};

Result<std::unique_ptr<KillSwitch>> FakeKillSwitches::Apply(const killswitch::Policy& policy) {
  std::unique_lock lock(mu_);
  if (pause_ == Pause::Next) {
    pause_ = Pause::Waiting;
    cv_.notify_all();
    // The wait gives up mu_, so waitPaused(), failNext() and resume() can run meanwhile. The
    // failure is looked at only afterwards, so one set during the pause still hits this Apply.
    cv_.wait(lock, [&] { return pause_ == Pause::None; });
  }
  if (fail_) {
    // Used up by one call: a failed Apply leaves live_, applied_ and policies_ as they were.
    Error e(*fail_);
    fail_.reset();
    return e;
  }
  ++live_;
  ++applied_;
  policies_.push_back(policy);
  return std::unique_ptr<KillSwitch>(std::make_unique<FakeKillSwitch>(*this));
}

void FakeKillSwitches::closed() {
  std::lock_guard lock(mu_);
  --live_;
  cv_.notify_all();
}

int FakeKillSwitches::live() const {
  std::lock_guard lock(mu_);
  return live_;
}
int FakeKillSwitches::applied() const {
  std::lock_guard lock(mu_);
  return applied_;
}
std::vector<killswitch::Policy> FakeKillSwitches::policies() const {
  std::lock_guard lock(mu_);
  return policies_;
}
std::vector<uint32_t> FakeKillSwitches::permitted() const {
  std::lock_guard lock(mu_);
  return permitted_;
}
bool FakeKillSwitches::waitLive(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return live_ <= n; });
}
void FakeKillSwitches::failNext(std::string text) {
  std::lock_guard lock(mu_);
  fail_ = std::move(text);
}
void FakeKillSwitches::pauseNext() {
  std::lock_guard lock(mu_);
  pause_ = Pause::Next;
}
bool FakeKillSwitches::waitPaused(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pause_ == Pause::Waiting; });
}
void FakeKillSwitches::resume() {
  std::lock_guard lock(mu_);
  // Also cancels a pause that no Apply has reached yet, as Next goes back to None too.
  pause_ = Pause::None;
  cv_.notify_all();
}

Client::Client(const std::string& socketPath) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socketPath.c_str(), sizeof a.sun_path - 1);
  if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
    fd_ = std::move(fd);
}

bool Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take only part of the bytes, so the rest goes round again; MSG_NOSIGNAL turns a
    // closed peer into false instead of a SIGPIPE that would end the test.
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

std::optional<std::string> Client::readLine() {
  for (;;) {
    // One read can bring several lines or half of one: after "a\nb" this returns "a" and keeps "b"
    // for the next call.
    if (size_t lf = pending_.find('\n'); lf != std::string::npos) {
      std::string line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      return line;
    }
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, size_t(n));
  }
}

Response Client::call(std::string_view line) {
  Response none;
  none.error = "<no answer>";
  if (!send(std::string(line) + "\n")) return none;
  auto answer = readLine();
  if (!answer) return none;
  auto r = DecodeResponse(*answer);
  if (!r) none.error = "<undecodable answer> " + *answer;
  return r ? *r : none;
}

Response Client::call(const Request& r) {
  return call(EncodeRequest(r));
}

Connection::Read ScriptedConnection::readLine(std::string& line) {
  if (next_ >= lines_.size()) return Read::End;
  line = lines_[next_++];
  return Read::Line;
}

bool ScriptedConnection::writeLine(std::string_view line) {
  answers_.emplace_back(line);
  return true;
}

NotifySocket::NotifySocket(std::string path) : path_(std::move(path)) {
  fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
  // Without a bound socket wait() returns false at once rather than after its timeout.
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd_.reset();
}

bool NotifySocket::wait(std::string_view text, std::chrono::milliseconds timeout) {
  // A fixed deadline, so messages without the text, which are read and dropped, cannot stretch the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fd_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) != 1) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n > 0 && std::string_view(buf, size_t(n)).find(text) != std::string_view::npos) return true;
  }
  return false;
}

Request op(std::string name) {
  Request r;
  r.op = std::move(name);
  return r;
}

}  // namespace tw::guardsvc::test
