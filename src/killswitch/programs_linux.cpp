// The programs' cgroups on cgroup v2 and the classifier that keeps them filled: exec events from
// the kernel's process connector, or a look over /proc every 100 ms where none come.
#include <dirent.h>
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/magic.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "killswitch/programs.h"
#include "killswitch/texts.h"
#include "util/fd.h"
#include "util/hash.h"
#include "util/procfs.h"
#include "util/syserr.h"

namespace tw::killswitch {
namespace {

constexpr int kPollMs = 100;

std::string readLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// The process's cgroup v2 path, as the cgroup namespace shows it ("/a/b"); empty when gone.
std::string cgroupOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  return {};
}

// The network namespace a process is in ("net:[4026531840]"); empty when gone.
std::string netOf(const std::string& task) {
  return readLink(task + "/ns/net");
}

int parentOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  int ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

int depth(const std::string& path) {
  int n = 0;
  for (size_t i = 0; i < path.size(); ++i)
    if (path[i] != '/' && (i == 0 || path[i - 1] == '/')) ++n;
  return n;
}

std::string join(const std::string& a, const std::string& b) {
  if (a.empty() || a == "/") return "/" + b;
  return a + "/" + b;
}

// A cgroup2 mount: where it is and which cgroup of the namespace is its root.
struct Mount {
  std::string point;
  std::string root;
};

// The cgroup2 mounts that mountinfo lists, at dir only when it is given, in its order.
std::vector<Mount> listMounts(const std::string& dir) {
  std::vector<Mount> found;
  std::ifstream in("/proc/thread-self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point, field;
    f >> id >> parent >> dev >> root >> point;
    while (f >> field && field != "-") {
    }
    std::string fstype;
    f >> fstype;
    if (fstype == "cgroup2" && (dir.empty() || point == dir)) found.push_back({point, root});
  }
  return found;
}

// The first listed mount whose path still leads to a cgroup2: a mount listed under another one
// mounted over it (a tmpfs over /sys/fs/cgroup, a fresh sysfs) is out of reach.
std::optional<std::pair<Mount, UniqueFd>> openMount(const std::string& dir) {
  for (Mount& m : listMounts(dir)) {
    UniqueFd fd(::open(m.point.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    struct statfs fs {};
    if (fd && ::fstatfs(fd.get(), &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC)
      return std::make_pair(std::move(m), std::move(fd));
  }
  return std::nullopt;
}

// A cgroup2 mount of this process's own, attached nowhere: for a mount namespace that shows none
// (a fresh sysfs, a service's hardened view). Its root is the root of the cgroup namespace.
UniqueFd privateMount() {
  UniqueFd fs(::fsopen("cgroup2", FSOPEN_CLOEXEC));
  if (!fs || ::fsconfig(fs.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) return UniqueFd();
  return UniqueFd(::fsmount(fs.get(), FSMOUNT_CLOEXEC,
                            MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC));
}

// The exec events of the process connector, or nothing where the kernel gives none (outside the
// machine's own network namespace, in a process namespace of its own).
UniqueFd openConnector() {
  UniqueFd fd(::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR));
  if (!fd) return fd;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = CN_IDX_PROC;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
  int size = 4 << 20;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  constexpr size_t kSize = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
  alignas(nlmsghdr) char msg[kSize] = {};
  auto* nl = reinterpret_cast<nlmsghdr*>(msg);
  nl->nlmsg_len = kSize;
  nl->nlmsg_type = NLMSG_DONE;
  auto* cn = static_cast<cn_msg*>(NLMSG_DATA(nl));
  cn->id = {CN_IDX_PROC, CN_VAL_PROC};
  cn->len = sizeof(proc_cn_mcast_op);
  const proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
  std::memcpy(cn->data, &op, sizeof op);
  if (::send(fd.get(), msg, kSize, 0) != ssize_t(kSize)) return UniqueFd();
  return fd;
}

}  // namespace

Result<std::string> CheckProgram(const std::string& path) {
  auto fail = [&](std::string_view reason) {
    return Error(reason.data()).wrap(texts::program(path));
  };
  if (path.empty() || path[0] != '/') return fail(texts::kNotAbsolute);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return sysError(texts::program(path), errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sysError(texts::program(path), errno);
  if (!S_ISREG(st.st_mode)) return fail(texts::kNotRegular);
  if (!(st.st_mode & 0111)) return fail(texts::kNotExecutable);
  // Taken from the opened file, so a folder swapped on the way changes nothing.
  std::string canonical = readLink("/proc/self/fd/" + std::to_string(fd.get()));
  if (canonical.empty()) return sysError(texts::program(path), errno);
  return canonical;
}

struct Programs::Lease::State {
  struct Group {
    std::string dir;  // under the programs' folder
    ProgramGroup id;
    int holds = 0;
    // The network namespace of the kill switch that asked for it. Its rules govern only there:
    // the same program run in another namespace (a container's, say) is left in the cgroup that
    // governs it there. Empty when it could not be told: every namespace then.
    std::string net;
  };

  UniqueFd root;          // the cgroup2 mount
  std::string mountRoot;  // the cgroup its root is, in the namespace's terms
  std::string folder;     // the programs' folder, under the mount
  std::string home;       // where a process goes back to when nothing else is known
  UniqueFd events;        // the process connector, or none
  UniqueFd wake;          // an eventfd: sync or stop

  std::mutex mu;
  std::map<std::string, Group> groups;  // by the program's canonical path
  std::map<int, std::string> origins;   // process -> the cgroup it came from

  std::mutex syncMu;
  std::condition_variable synced;
  uint64_t asked = 0;
  uint64_t done = 0;
  std::atomic<bool> stop{false};
  std::thread watcher;

  // The path under the mount of a cgroup given in the namespace's terms; empty when outside it.
  std::string underMount(const std::string& cgroup) const {
    if (mountRoot == "/") return cgroup == "/" ? "." : cgroup.substr(1);
    if (cgroup == mountRoot) return ".";
    if (cgroup.rfind(mountRoot + "/", 0) == 0) return cgroup.substr(mountRoot.size() + 1);
    return {};
  }
  std::string nsPath(const Group& g) const { return join(join(mountRoot, folder), g.dir); }

  bool move(int pid, const std::string& cgroup) {
    const std::string rel = underMount(cgroup);
    if (rel.empty()) return false;
    UniqueFd procs(::openat(root.get(), (rel + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    const std::string text = std::to_string(pid) + "\n";
    return procs && ::write(procs.get(), text.data(), text.size()) == ssize_t(text.size());
  }

  const Group* groupAt(const std::string& cgroup) const {
    for (const auto& [path, g] : groups)
      if (nsPath(g) == cgroup) return &g;
    return nullptr;
  }

  // The cgroup a process left for ours: its own record, else its nearest ancestor's (a child
  // inherits its parent's cgroup), else home.
  std::string originOf(int pid) const {
    for (int p = pid, steps = 0; p > 1 && steps < 64; p = parentOf(p), ++steps) {
      auto it = origins.find(p);
      if (it != origins.end()) return it->second;
    }
    return home;
  }

  static bool inNet(int pid, const Group& g) {
    return g.net.empty() || netOf("/proc/" + std::to_string(pid)) == g.net;
  }

  // Puts one process where its executable says; mu held. With `only`, a process running anything
  // else is left alone.
  void classify(int pid, const std::string* only = nullptr) {
    if (groups.empty()) return;
    const std::string exe = readLink("/proc/" + std::to_string(pid) + "/exe");
    if (only && exe != *only) return;
    const std::string current = cgroupOf(pid);
    if (exe.empty() || current.empty()) return;
    const Group* ours = groupAt(current);
    auto target = groups.find(exe);
    if (target != groups.end() && !inNet(pid, target->second)) target = groups.end();
    if (target != groups.end()) {
      const std::string to = nsPath(target->second);
      if (to == current) return;
      if (!ours) origins[pid] = current;
      move(pid, to);
    } else if (ours) {
      move(pid, originOf(pid));
      origins.erase(pid);
    }
  }

  void scanAll(const std::string* only = nullptr) {
    UniqueDir proc(::opendir("/proc"));
    if (!proc) return;
    while (dirent* e = ::readdir(proc.get())) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (pid > 0 && *end == '\0') classify(int(pid), only);
    }
  }

  // Handles every event already queued; false when some were lost and a look over all is due.
  bool drainEvents() {
    alignas(nlmsghdr) char buf[16384];
    bool complete = true;
    for (;;) {
      ssize_t n = ::recv(events.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOBUFS) {
          complete = false;
          continue;
        }
        return complete;
      }
      std::lock_guard lock(mu);
      for (auto* nl = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nl, size_t(n));
           nl = NLMSG_NEXT(nl, n)) {
        if (nl->nlmsg_type != NLMSG_DONE) continue;
        auto* cn = static_cast<cn_msg*>(NLMSG_DATA(nl));
        if (cn->id.idx != CN_IDX_PROC || cn->len < sizeof(proc_event)) continue;
        // The event follows the connector's 20-byte header, so it is copied out to be read
        // where it is aligned.
        proc_event ev{};
        std::memcpy(&ev, cn->data, sizeof ev);
        if (ev.what == proc_event::PROC_EVENT_EXEC) {
          classify(ev.event_data.exec.process_tgid);
        } else if (ev.what == proc_event::PROC_EVENT_EXIT &&
                   ev.event_data.exit.process_pid == ev.event_data.exit.process_tgid) {
          origins.erase(ev.event_data.exit.process_tgid);
        }
      }
    }
  }

  void lookOver() {
    std::lock_guard lock(mu);
    scanAll();
  }

  void watch() {
    while (!stop) {
      pollfd fds[2] = {{wake.get(), POLLIN, 0}, {events.get(), POLLIN, 0}};
      const int n = ::poll(fds, events ? 2 : 1, events ? -1 : kPollMs);
      if (n < 0 && errno != EINTR) return;
      uint64_t asking = 0;
      if (fds[0].revents & POLLIN) {
        uint64_t v = 0;
        (void)!::read(wake.get(), &v, sizeof v);
        std::lock_guard lock(syncMu);
        asking = asked;
      }
      if (!events) {
        if (n == 0 || asking) lookOver();
      } else if (!drainEvents()) {
        lookOver();
      }
      if (asking) {
        {
          std::lock_guard lock(syncMu);
          done = asking;
        }
        synced.notify_all();
      }
    }
  }

  void poke() {
    uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  // Empties one cgroup into the cgroups its processes came from, then removes it; mu held.
  void remove(const Group& g) {
    const std::string rel = folder + "/" + g.dir;
    for (int round = 0; round < 100; ++round) {
      std::ifstream in("/proc/self/fd/" + std::to_string(root.get()) + "/" + rel + "/cgroup.procs");
      std::vector<int> pids;
      for (int pid; in >> pid;) pids.push_back(pid);
      if (pids.empty()) break;
      for (int pid : pids) {
        move(pid, originOf(pid));
        origins.erase(pid);
      }
    }
    ::unlinkat(root.get(), rel.c_str(), AT_REMOVEDIR);
  }

  Result<ProgramGroup> make(const std::string& path) {
    if (::mkdirat(root.get(), folder.c_str(), 0755) != 0 && errno != EEXIST)
      return sysError(texts::kProcessGroup, errno);
    Group g;
    g.dir = "app-" + sha256Hex(path).substr(0, 16);
    const std::string rel = folder + "/" + g.dir;
    if (::mkdirat(root.get(), rel.c_str(), 0755) != 0 && errno != EEXIST)
      return sysError(texts::kProcessGroup, errno);
    struct stat st {};
    if (::fstatat(root.get(), rel.c_str(), &st, 0) != 0) {
      const int err = errno;
      ::unlinkat(root.get(), rel.c_str(), AT_REMOVEDIR);
      return sysError(texts::kProcessGroup, err);
    }
    g.id.id = uint64_t(st.st_ino);
    g.id.level = uint32_t(depth(mountRoot) + depth(rel));
    g.holds = 1;
    // The asking thread's own: a thread can be in another namespace than its process.
    g.net = netOf("/proc/thread-self");
    groups[path] = g;
    return g.id;
  }

  void release(const std::string& path) {
    std::lock_guard lock(mu);
    auto it = groups.find(path);
    if (it == groups.end() || --it->second.holds > 0) return;
    remove(it->second);
    groups.erase(it);
    if (groups.empty()) {
      ::unlinkat(root.get(), folder.c_str(), AT_REMOVEDIR);
      origins.clear();
    }
  }
};

Programs::Lease::Lease(std::shared_ptr<State> state, std::string path, ProgramGroup group)
    : state_(std::move(state)), path_(std::move(path)), group_(group) {}

Programs::Lease& Programs::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    path_ = std::move(o.path_);
    group_ = o.group_;
  }
  return *this;
}

Programs::Lease::~Lease() {
  release();
}

void Programs::Lease::release() {
  if (state_) state_->release(path_);
  state_.reset();
}

Result<std::unique_ptr<Programs>> Programs::Open(const ProgramsOptions& options) {
  if (options.group.empty()) return Error(texts::kNoGroupFolder);
  auto state = std::make_shared<Lease::State>();
  if (auto mount = openMount(options.cgroupRoot)) {
    state->mountRoot = mount->first.root;
    state->root = std::move(mount->second);
  } else if (options.cgroupRoot.empty()) {
    state->root = privateMount();
    if (!state->root) return sysError(texts::kNoCgroup2, errno);
    state->mountRoot = "/";
  } else {
    return Error(texts::kNoCgroup2);
  }
  state->folder = options.group;
  state->home = cgroupOf(int(::getpid()));
  state->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake) return sysError(texts::kProcessGroup, errno);
  state->events = openConnector();
  state->watcher = std::thread([s = state.get()] { s->watch(); });
  return std::unique_ptr<Programs>(new Programs(std::move(state)));
}

Programs::Programs(std::shared_ptr<Lease::State> state) : state_(std::move(state)) {}

Programs::~Programs() {
  state_->stop = true;
  state_->poke();
  state_->watcher.join();
}

Result<Programs::Lease> Programs::hold(const std::string& path) {
  std::lock_guard lock(state_->mu);
  auto it = state_->groups.find(path);
  if (it != state_->groups.end()) {
    ++it->second.holds;
    return Lease(state_, path, it->second.id);
  }
  auto made = state_->make(path);
  if (!made) return made.error().wrap(texts::program(path));
  // Only this program's processes: every other one is where the events or the looks put it.
  state_->scanAll(&path);
  return Lease(state_, path, *made);
}

UniqueFd Programs::procsOf(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->groups.find(path);
  if (it == state_->groups.end()) return UniqueFd();
  const std::string rel = state_->folder + "/" + it->second.dir + "/cgroup.procs";
  return UniqueFd(::openat(state_->root.get(), rel.c_str(), O_WRONLY | O_CLOEXEC));
}

void Programs::sync() {
  std::unique_lock lock(state_->syncMu);
  const uint64_t ticket = ++state_->asked;
  state_->poke();
  state_->synced.wait(lock, [&] { return state_->done >= ticket; });
}

bool Programs::watchesExecs() const {
  return bool(state_->events);
}

}  // namespace tw::killswitch
