#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "core/child.h"
#include "core/process.h"
#include "core/texts.h"
#include "util/fd.h"
#include "util/preexec.h"
#include "util/procfs.h"
#include "util/syserr.h"

namespace tw::core {

namespace {

// Everything the child needs, prepared before it is started: in it only async-signal-safe calls
// may run.
struct Prepared {
  std::vector<std::string> argvStore, envStore;
  std::vector<char*> argv, envp;
  std::string dir;
  int exeFd = -1, dirFd = -1;
  // The open program is a "#!" script. Its interpreter reads it by the descriptor's name
  // (/dev/fd/N), so that descriptor must stay open across the exec: the script gets it as its
  // standard input, and no descriptor beyond the standard three reaches the core.
  bool script = false;
  Confinement confine;
};

bool isScript(int fd) {
  char magic[2];
  return ::pread(fd, magic, sizeof magic, 0) == 2 && magic[0] == '#' && magic[1] == '!';
}

Prepared prepare(const SpawnSpec& spec) {
  Prepared p;
  p.argvStore.push_back(spec.exe);
  for (const auto& a : spec.args) p.argvStore.push_back(a);
  p.envStore = EnvironmentWith(spec.env, spec.inheritEnv);
  p.argv = PointersOf(p.argvStore);
  p.envp = PointersOf(p.envStore);
  p.dir = spec.dir;
  p.exeFd = spec.exeFd;
  p.dirFd = spec.dirFd;
  p.script = spec.exeFd >= 0 && isScript(spec.exeFd);
  p.confine = spec.confine;
  return p;
}

[[noreturn]] void reportAndExit(int errW, int err) {
  (void)!write(errW, &err, sizeof err);
  _exit(127);
}

// What the cloned child reads; it lives on the spawner thread's stack, which stays still until
// the child has run the program or exited.
struct ChildArgs {
  const Prepared* p;
  const PreExec* pre;
  pid_t parent;
  int devnull, outW, errW;
};

// The child shares this program's memory until its exec. It starts with every signal blocked, so
// none of this program's handlers can run in it; they all go back to their default before the
// mask is lifted.
void defaultHandlers() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
}

// In the child: into its cgroup, then down to its capabilities (the bounding set first, while
// the right to drop it is still held), then no new privileges. 0, or the errno of what failed.
int confine(const Confinement& c) {
  if (c.cgroupProcs >= 0) (void)!write(c.cgroupProcs, "0\n", 2);
  if (c.capabilities) {
    const uint64_t keep = *c.capabilities;
    // Numbers past the kernel's last capability are refused with EINVAL: the end of the list. Only
    // what the set holds is dropped, so a set that is narrow already needs no right to drop.
    for (int cap = 0; cap < 64; ++cap) {
      const int held = prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
      if (held < 0) break;
      if (held == 1 && !(keep >> cap & 1) && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
        return errno;
    }
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
      return errno;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    for (int i = 0; i < 2; ++i) {
      const auto word = uint32_t(keep >> (32 * i));
      data[i] = {word, word, word};
    }
    if (syscall(SYS_capset, &header, data) != 0) return errno;
  }
  if (c.noNewPrivs && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  return 0;
}

[[noreturn]] void childExec(const Prepared& p, const PreExec& pre, pid_t parent, int devnull,
                            int outW, int errW) {
  defaultHandlers();
  // The death signal follows the thread that started us: the spawner thread lives as long as
  // the program, so the core dies with the program.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  setpgid(0, 0);
  if (int e = confine(p.confine)) reportAndExit(errW, e);
  if (int e = pre.run(p.script ? p.exeFd : devnull, outW, outW)) reportAndExit(errW, e);
  if (p.dirFd >= 0 ? fchdir(p.dirFd) != 0 : !p.dir.empty() && chdir(p.dir.c_str()) != 0)
    reportAndExit(errW, errno);
  if (p.exeFd >= 0)
    fexecve(p.script ? 0 : p.exeFd, p.argv.data(), p.envp.data());
  else
    execve(p.argv[0], p.argv.data(), p.envp.data());
  reportAndExit(errW, errno);
}

int childMain(void* arg) {
  const auto& a = *static_cast<const ChildArgs*>(arg);
  childExec(*a.p, *a.pre, a.parent, a.devnull, a.outW, a.errW);
}

// The child's own stack while it shares the memory; the exec gives it a fresh one.
constexpr size_t kChildStack = size_t(256) << 10;

// Starts the child without copying this program's page tables, so the start does not grow with
// the program's memory: the child borrows the memory until its exec, and this thread waits till
// then. errno is set when no child was made.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define TW_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TW_SANITIZED 1
#endif
#endif
#ifndef TW_SANITIZED
#define TW_SANITIZED 0
#endif

pid_t cloneChild(ChildArgs& args) {
  auto stack = std::make_unique_for_overwrite<char[]>(kChildStack);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
#if TW_SANITIZED
  // The sanitizers keep their own state (shadow memory, the stack bounds) in the memory a
  // CLONE_VM child would share and change under the parent's feet; their builds give the child a
  // copy instead.
  (void)stack;
  pid_t pid = fork();
  if (pid == 0) _exit(childMain(&args));
#else
  pid_t pid = clone(childMain, stack.get() + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
#endif
  int err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return pid;
}

// The one thread that starts every core. It is started at the first spawn and never ends; its
// queue is shared with it so that it outlives static destruction at exit.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner s;
    return s;
  }

  using Start = Result<std::unique_ptr<Child>> (*)(const SpawnSpec&);

  // Runs start(spec) on the spawner thread and hands back what it returned.
  Result<std::unique_ptr<Child>> spawn(Start start, const SpawnSpec& spec) {
    Job job{start, &spec, std::nullopt};
    {
      std::lock_guard lock(q_->mu);
      q_->jobs.push_back(&job);
    }
    q_->cv.notify_all();
    std::unique_lock lock(q_->mu);
    q_->cv.wait(lock, [&] { return job.result.has_value(); });
    return std::move(*job.result);
  }

 private:
  struct Job {
    Start start;
    const SpawnSpec* spec;
    std::optional<Result<std::unique_ptr<Child>>> result;
  };
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Job*> jobs;
  };

  Spawner() : q_(std::make_shared<Queue>()) {
    std::thread([q = q_] {
      for (;;) {
        std::unique_lock lock(q->mu);
        q->cv.wait(lock, [&] { return !q->jobs.empty(); });
        Job* job = q->jobs.front();
        q->jobs.pop_front();
        lock.unlock();
        auto result = job->start(*job->spec);
        lock.lock();
        job->result.emplace(std::move(result));
        lock.unlock();
        q->cv.notify_all();
      }
    }).detach();
  }

  std::shared_ptr<Queue> q_;
};

}  // namespace

std::string ExitStatus::text() const {
  if (!waitError.empty()) return waitError;
  if (signal != 0) {
    std::string name = strsignal(signal);
    if (!name.empty()) name[0] = char(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "exit status " + std::to_string(code);
}

Result<std::unique_ptr<Child>> Child::spawn(const SpawnSpec& spec) {
  return Spawner::get().spawn(&Child::spawnHere, spec);
}

Result<std::unique_ptr<Child>> Child::spawnHere(const SpawnSpec& spec) {
  Prepared p = prepare(spec);
  const PreExec pre;
  auto fail = [](int err) {
    return Error(texts::under(texts::kStartingCore, tw::sysErrorText(err)));
  };
  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull) return fail(errno);
  UniqueFd outR, outW, errR, errW;
  if (!makePipe(outR, outW) || !makePipe(errR, errW)) return fail(errno);
  ChildArgs args{&p, &pre, getpid(), devnull.get(), outW.get(), errW.get()};
  pid_t pid = cloneChild(args);
  int startErr = errno;
  devnull.reset();
  outW.reset();
  errW.reset();
  if (pid < 0) return fail(startErr);
  setpgid(pid, pid);  // also here, so a kill right after the start reaches the group
  int childErr = 0;
  ssize_t n;
  do n = ::read(errR.get(), &childErr, sizeof childErr);
  while (n < 0 && errno == EINTR);
  errR.reset();
  if (n > 0) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(childErr);
  }
  fcntl(outR.get(), F_SETFL, fcntl(outR.get(), F_GETFL) | O_NONBLOCK);
  UniqueFd pidfd(int(syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd) fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
  return std::make_unique<Child>(Key{}, pid, std::move(outR), std::move(pidfd));
}

Child::~Child() {
  {
    std::lock_guard lock(mu_);
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }
  if (!reaped_) reap();
}

void Child::kill() {
  std::lock_guard lock(mu_);
  // Until it is reaped the child's id (and so its group's) cannot be taken by another process.
  if (!reaped_) ::kill(-pid_, SIGKILL);
}

ExitStatus Child::reap() {
  int status = 0;
  pid_t r;
  do r = waitpid(pid_, &status, 0);
  while (r < 0 && errno == EINTR);
  ExitStatus st;
  if (r < 0) {
    st.waitError = texts::under(texts::kWaitingCore, tw::sysErrorText(errno));
  } else if (WIFSIGNALED(status)) {
    st.signal = WTERMSIG(status);
  } else if (WIFEXITED(status)) {
    st.code = WEXITSTATUS(status);
  }
  std::lock_guard lock(mu_);
  reaped_ = true;
  return st;
}

ExitStatus Child::pump(const std::function<void(std::string_view)>& onData) {
  char buf[65536];
  bool outOpen = true;
  auto drain = [&]() {  // reads what is there now; false at the end of the output
    for (;;) {
      ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n > 0) {
        onData(std::string_view(buf, size_t(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  };
  for (;;) {
    pollfd fds[2] = {{out_.get(), POLLIN, 0}, {pidfd_.get(), POLLIN, 0}};
    int nfds = pidfd_ ? 2 : 1;
    if (!outOpen) {
      if (!pidfd_) break;  // no exit notice: the blocking wait below does it
      fds[0].fd = -1;
    }
    int r = ::poll(fds, nfds, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) outOpen = drain();
    if (nfds == 2 && (fds[1].revents & POLLIN)) {
      // The child has exited. A descendant that still holds the pipe open must not keep us
      // waiting (nor keep writing), so its whole group goes; then take what is in the pipe.
      kill();
      if (outOpen) drain();
      break;
    }
  }
  return reap();
}

bool PortOpen(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, 300) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  return ok;
}

namespace {

// The inodes of the TCP sockets listening on the port where a connection to 127.0.0.1 lands:
// bound to 127.0.0.1 or to every address, over IPv4 or as IPv6 that takes IPv4 too.
std::vector<std::string> loopbackListeners(int port) {
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, "%04X", port);
  const std::string tail = std::string(":") + portHex;
  static constexpr const char* kAddresses[] = {"0100007F", "00000000",
                                               "0000000000000000FFFF00000100007F",
                                               "00000000000000000000000000000000"};
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retries, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retries >> uid >> timeout >>
          inode;
      if (state != "0A" || !local.ends_with(tail)) continue;  // 0A: listening
      const std::string address = local.substr(0, local.size() - tail.size());
      for (const char* a : kAddresses)
        if (address == a) inodes.push_back(inode);
    }
  }
  return inodes;
}

// The process and every process below it; *whole false when a kernel without the children
// lists leaves the ones below unknown.
std::vector<int> processTree(int pid, bool* whole) {
  std::vector<int> all{pid};
  *whole = true;
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string tasks = "/proc/" + std::to_string(all[i]) + "/task";
    UniqueDir d(::opendir(tasks.c_str()));
    if (!d) continue;
    while (const dirent* e = ::readdir(d.get())) {
      if (e->d_name[0] == '.') continue;
      const std::string task = tasks + "/" + e->d_name;
      std::ifstream children(task + "/children");
      if (!children && ::access(task.c_str(), F_OK) == 0) *whole = false;  // not a thread gone
      for (int child = 0; children >> child;) all.push_back(child);
    }
  }
  return all;
}

}  // namespace

PortOwner ListenerOwner(int port, int pid) {
  const std::vector<std::string> inodes = loopbackListeners(port);
  if (inodes.empty() || pid <= 0) return PortOwner::Unknown;
  bool denied = false;  // a process gone holds nothing; one we may not look into might
  bool whole = true;
  for (int p : processTree(pid, &whole)) {
    const std::optional<bool> holds = HoldsSocket(p, inodes);
    if (holds == true) return PortOwner::Core;
    denied = denied || !holds;
  }
  return denied || !whole ? PortOwner::Unknown : PortOwner::Other;
}

UniqueFd ListenLoopback(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd.get(), 8) != 0)
    fd.reset();
  return fd;
}

int FreePort(int start) {
  for (int port = start; port < start + 200 && port < 65536; ++port)
    if (ListenLoopback(port)) return port;
  return start;
}

}  // namespace tw::core
