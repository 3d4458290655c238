/*
 * Carries newline-ended records over a non-blocking Unix stream socket, with a deadline on every
 * wait. Open connects, checks the peer's uid and only then hands the descriptor to a pipe. Writing
 * and reading try the socket first and poll only when it would block, so the deadline counts just
 * for those waits. Bytes received past one line stay in pending_ for the next read.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "guardclient/client.h"
#include "util/fd.h"
#include "util/syserr.h"

namespace tw::guardclient {

namespace {

constexpr const char* kUnreachable = "служба-помощник недоступна";
// Ends inside the bracket: Open adds the uid and ")", so uid 1000 reads "(uid 1000)".
constexpr const char* kForeignOwner =
    "служба-помощник недоступна: сокет держит чужой процесс (uid ";
constexpr const char* kSendFailed = "не удалось отправить запрос службе-помощнику";
constexpr const char* kNoAnswer = "служба-помощник не ответила вовремя";
constexpr const char* kClosed = "служба-помощник закрыла соединение";
constexpr const char* kReadFailed = "не удалось прочитать ответ службы-помощника";
// An answer is one short record; the repair report is the longest and stays far below this.
constexpr size_t kMaxAnswer = size_t(16) << 20;

int millisUntil(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  // Rounded up, so 0.3 ms left polls for 1 ms; rounding down would give 0 and a timeout before the
  // deadline. The cap keeps the count within poll's int.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return left.count() <= 0 ? 0 : int(std::min<int64_t>(left.count(), 1 << 30));
}

// Waits for the connect that a non-blocking socket began; the errno of its outcome.
int finishConnect(int fd, Clock::time_point deadline) {
  // The remaining time is worked out anew on each pass, so signals cannot stretch the wait.
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, millisUntil(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ETIMEDOUT;
    // Writable only means the connect has ended; SO_ERROR tells how, with 0 for success.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

}  // namespace

Result<std::shared_ptr<GuardPipe>> GuardPipe::Open(const std::string& path, uint32_t ownerUid,
                                                   Clock::duration limit, size_t bufferSize) {
  const auto deadline = Clock::now() + limit;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // A path that fills sun_path is refused too, which leaves a zero byte after the copy.
  if (path.empty() || path.size() >= sizeof a.sun_path) return sysError(kUnreachable, ENAMETOOLONG);
  std::memcpy(a.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return sysError(kUnreachable, errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    const int err =
        errno == EINPROGRESS || errno == EAGAIN ? finishConnect(fd.get(), deadline) : errno;
    if (err != 0) return sysError(kUnreachable, err);
  }
  // The kernel's record of who listens on the socket: a socket file anyone could have put at the
  // path gets no request.
  ucred c{};
  socklen_t len = sizeof c;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &c, &len) != 0)
    return sysError(kUnreachable, errno);
  if (c.uid != ownerUid) return Error(kForeignOwner + std::to_string(c.uid) + ")");
  return std::make_shared<GuardPipe>(fd.release(), bufferSize);
}

// Takes over fd, which must be non-blocking: otherwise send and recv would wait by themselves,
// past any deadline.
GuardPipe::GuardPipe(int fd, size_t bufferSize) : fd_(fd), bufferSize_(bufferSize) {}

GuardPipe::~GuardPipe() {
  ::close(fd_);
}

void GuardPipe::abort() {
  // The descriptor stays open until the owner goes, so no other file can take its number while
  // a read still uses it.
  ::shutdown(fd_, SHUT_RDWR);
}

bool GuardPipe::waitFor(short events) {
  for (;;) {
    pollfd p{fd_, events, 0};
    const int n = ::poll(&p, 1, millisUntil(deadline_));
    if (n < 0 && errno == EINTR) continue;
    // A hang-up or socket error also counts as ready; the send or recv that follows reports it.
    return n > 0;
  }
}

tw::Status GuardPipe::writeLine(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  std::string_view rest = out;
  while (!rest.empty()) {
    // With MSG_NOSIGNAL a closed peer gives EPIPE instead of a SIGPIPE that could end the program.
    const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) {
      rest.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return sysError(kSendFailed, errno);
    if (!waitFor(POLLOUT)) return sysError(kSendFailed, ETIMEDOUT);
  }
  return okStatus();
}

Result<std::string> GuardPipe::readLine() {
  std::string buf(bufferSize_, '\0');
  // Bytes before this were already searched. With "abc" pending and "de\nf" arriving, the search
  // resumes at 3, finds the LF at 5, returns "abcde" and keeps "f".
  size_t scanned = 0;
  for (;;) {
    const size_t lf = pending_.find('\n', scanned);
    if (lf != std::string::npos) {
      std::string line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      return line;
    }
    scanned = pending_.size();
    if (pending_.size() > kMaxAnswer) return Error(kReadFailed);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) {
      pending_.append(buf.data(), size_t(n));
      continue;
    }
    // Also the way a read ends after abort, since shutdown makes recv return 0.
    if (n == 0) return Error(kClosed);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return sysError(kReadFailed, errno);
    if (!waitFor(POLLIN)) return Error(kNoAnswer);
  }
}

}  // namespace tw::guardclient
