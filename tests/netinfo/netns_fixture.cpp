/*
 * Gives a test its own network namespace by driving the ip tool, and deletes it with the object.
 * Commands are spawned without a shell, while code under test runs on a short-lived thread that
 * has joined the namespace. TUN descriptors opened on such a thread stay in the object, since
 * closing them takes their interfaces away.
 */
#include "netinfo/netns_fixture.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

extern char** environ;

namespace tw::netinfo::test {
namespace {

// Runs a program with arguments (no shell) and collects its output.
bool run(const std::vector<std::string>& argv, std::string* out) {
  // Both ends are close-on-exec, so the child keeps just the copies that dup2 puts on 1 and 2.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end has to go before the loop, or read would never see end of file. Reading
  // before waitpid keeps a child with much output from blocking on a full pipe.
  close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(fds[0]);
  if (out) *out = text;
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string uniqueName() {
  static std::atomic<int> counter{0};
  return "twni-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

std::unique_ptr<NetNs> NetNs::make(std::string* why) {
  if (geteuid() != 0) {
    *why = "network namespaces need root";
    return nullptr;
  }
  std::string name = uniqueName();
  std::string out;
  if (!run({"ip", "netns", "add", name}, &out)) {
    *why = "ip netns add failed: " + out;
    return nullptr;
  }
  auto ns = std::unique_ptr<NetNs>(new NetNs(name));
  ns->ip({"link", "set", "lo", "up"});
  return ns;
}

NetNs::~NetNs() {
  for (int fd : tunFds_) close(fd);
  run({"ip", "netns", "delete", name_}, nullptr);
}

bool NetNs::ip(const std::vector<std::string>& args, std::string* out) const {
  std::vector<std::string> argv{"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, out);
}

void NetNs::inside(const std::function<void()>& fn) const {
  std::thread t([&] {
    // setns moves just the calling thread, so the caller stays in its own namespace.
    int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) std::abort();  // a test would see the host
    close(fd);
    fn();
  });
  t.join();
}

bool NetNs::attachTun(const std::string& ifname) {
  int tun = -1;
  inside([&] {
    // The interface lands in the namespace of the opening thread, but the descriptor belongs to
    // the process and outlives that thread.
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
      close(fd);
      return;
    }
    tun = fd;
  });
  if (tun < 0) return false;
  tunFds_.push_back(tun);
  return true;
}

}  // namespace tw::netinfo::test
