/*
 * Joins two network namespaces with a veth pair and finds out whether traffic sent from one
 * reaches the other. A server thread in the far namespace answers HTTP and UDP and counts the IP
 * packets that arrive. Probes run as child processes in the near one, and their printed output
 * decides between pass, blocked and failed. Test bodies get a thread of their own, because
 * entering a namespace changes only the calling thread. FIFOs hold a probe back until the kill
 * switch's programs have caught up with it.
 */
#include "killswitch/leak_net.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "util/random.h"
#include "util/text.h"

namespace tw::killswitch::test {
namespace {

using namespace std::chrono_literals;

// Stops at the first command that fails and leaves the earlier ones applied. Each command needs at
// least two words, since the error text reads both.
Status setUp(const testsupport::NetNamespace& ns,
             const std::vector<std::vector<std::string>>& cmds) {
  for (const auto& cmd : cmds) {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    if (ns.exec(argv) != 0) return Error("ip " + cmd.at(0) + " " + cmd.at(1) + " не удалось");
  }
  return okStatus();
}

// Moves only the calling thread. Sockets made before the call stay in the old namespace.
Status joinNetns(const testsupport::NetNamespace& ns) {
  UniqueFd fd(::open(ns.path().c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd || ::setns(fd.get(), CLONE_NEWNET) != 0) return Error("не удалось войти в " + ns.name());
  return okStatus();
}

// Turning IPV6_V6ONLY off lets one socket serve both families, with IPv4 peers shown as mapped
// addresses. The caller owns the descriptor; -1 means that binding or listening failed.
int bound(int type, int port) {
  int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
  int zero = 0, one = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(uint16_t(port));
  a.sin6_addr = in6addr_any;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 128) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void answerHttp(int listener) {
  UniqueFd c(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!c) return;
  // The server has a single thread, so a client that connects and stays silent may hold up the
  // loop for one second at most.
  timeval tv{1, 0};
  setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[512];
  if (::recv(c.get(), buf, sizeof buf, 0) <= 0) return;
  // Content-Length counts the two bytes of "ok"; the send leaves out the array's closing NUL.
  const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
  (void)!::send(c.get(), reply, sizeof reply - 1, MSG_NOSIGNAL);
}

void echoUdp(int fd) {
  unsigned char buf[512];
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  // A DNS header takes 12 bytes. Setting the top bit of byte 2 turns the query into a response,
  // while the id in bytes 0 and 1 comes back unchanged for the client to match.
  if (n < 12) return;
  buf[2] |= 0x80;  // a DNS answer
  ::sendto(fd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
}

// Whether the IPv6 packet carries ICMPv6, also behind a hop-by-hop header, as the kernel's
// multicast listener reports do.
bool icmpv6(const unsigned char* ip6, ssize_t size) {
  // The caller guarantees the 40-byte fixed header. Byte 6 names what follows it, and byte 40 is
  // the same field of the hop-by-hop header.
  unsigned next = ip6[6];
  if (next == IPPROTO_HOPOPTS && size >= 40 + 8) next = ip6[40];
  return next == IPPROTO_ICMPV6;
}

// The IP packets that came in from the client and wait to be read, neighbour discovery and other
// ICMPv6 left out. All are read before anything is answered, so a packet is counted before its
// answer leaves.
uint64_t fromClient(int packets) {
  uint64_t count = 0;
  unsigned char frame[2048];
  for (;;) {
    sockaddr_ll from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(packets, frame, sizeof frame, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return count;
    // 14 bytes of Ethernet and 40 of IPv6 make 54, which icmpv6() relies on. A bare IPv4 TCP
    // segment, 14 + 20 + 20, just reaches it. The socket also sees the server's own replies, which
    // are skipped as outgoing.
    if (n < 14 + 40 || from.sll_pkttype == PACKET_OUTGOING) continue;
    // The type is big-endian: 0x86 and 0xDD give 0x86DD, IPv6. ARP matches neither family and adds
    // nothing.
    const unsigned type = unsigned(frame[12]) << 8 | frame[13];
    count += type == ETH_P_IP || (type == ETH_P_IPV6 && !icmpv6(frame + 14, n - 14));
  }
}

std::string ipTool() {
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/sbin:/usr/bin";
  for (const std::string& dir : split(path, ":"))
    if (::access((dir + "/ip").c_str(), X_OK) == 0) return dir + "/ip";
  return "/usr/sbin/ip";
}

}  // namespace

std::vector<std::string> InNamespace(const testsupport::NetNamespace& ns,
                                     const std::vector<std::string>& argv) {
  std::vector<std::string> full = {ipTool(), "netns", "exec", ns.name()};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

// Both copies have the same contents, so only their paths tell them apart. A directory serves for
// one call, as copy_file throws when the target exists.
ProbeCopies CopyProbe(const testsupport::TempDir& dir, const std::string& probe) {
  auto copy = [&](const std::string& folder) {
    const std::string path = dir.file(folder);
    std::filesystem::create_directory(path);
    std::filesystem::copy_file(probe, path + "/probe");
    ::chmod((path + "/probe").c_str(), 0755);
    return path + "/probe";
  };
  return {copy("allowed"), copy("elsewhere")};
}

Result<std::unique_ptr<LeakNet>> LeakNet::Make() {
  // The kit's children all come from one spawner thread, which keeps the namespaces of the thread
  // that first needed it. Started from a test's namespace thread, it would stay in that test's
  // mount and network namespaces after they are gone, and every later test of the same program
  // would run its probes there; started here, on the test's own thread, it stays in the
  // machine's.
  if (!testsupport::ChildProcess({"/bin/true"}).started()) return Error("/bin/true не запустился");
  auto net = std::unique_ptr<LeakNet>(new LeakNet());
  auto c = testsupport::NetNamespace::Create();
  if (!c) return c.error();
  net->client_ = std::move(*c);
  auto s = testsupport::NetNamespace::Create();
  if (!s) return s.error();
  net->server_ = std::move(*s);
  // veth1 is created straight inside the server's namespace, so that must exist first. Each family
  // gets two subnets, one from a documentation range and one from a private range. Without nodad
  // the IPv6 addresses would be unusable until duplicate detection had finished.
  TW_TRY(setUp(*net->client_, {{"link", "add", "veth0", "type", "veth", "peer", "name", "veth1",
                                "netns", net->server_->name()},
                               {"addr", "add", "192.0.2.1/24", "dev", "veth0"},
                               {"addr", "add", "192.168.77.1/24", "dev", "veth0"},
                               {"-6", "addr", "add", "2001:db8::1/64", "dev", "veth0", "nodad"},
                               {"-6", "addr", "add", "fd00:77::1/64", "dev", "veth0", "nodad"},
                               {"link", "set", "veth0", "up"}}));
  TW_TRY(setUp(*net->server_, {{"addr", "add", "192.0.2.2/24", "dev", "veth1"},
                               {"addr", "add", "192.168.77.2/24", "dev", "veth1"},
                               {"-6", "addr", "add", "2001:db8::2/64", "dev", "veth1", "nodad"},
                               {"-6", "addr", "add", "fd00:77::2/64", "dev", "veth1", "nodad"},
                               {"link", "set", "veth1", "up"}}));
  net->stop_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  std::promise<Status> ready;
  auto started = ready.get_future();
  // Captures the object and not the unique_ptr, so the reference still holds after the pointer is
  // handed to the caller.
  net->thread_ = std::thread([&net = *net, &ready] {
    Status joined = joinNetns(*net.server_);
    if (!joined.ok()) {
      ready.set_value(joined);
      return;
    }
    net.serve(ready);
  });
  // Blocks until the sockets are open or setup has failed, which also keeps the promise on this
  // stack alive for the thread.
  TW_TRY(started.get());
  return net;
}

void LeakNet::serve(std::promise<Status>& ready) {
  std::vector<UniqueFd> udp;
  for (int port : kUdpPorts) udp.emplace_back(bound(SOCK_DGRAM, port));
  UniqueFd http(bound(SOCK_STREAM, 80));
  UniqueFd packets(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_ALL);
  // The name is looked up in the calling thread's namespace, so joinNetns must come first. Binding
  // to veth1 keeps loopback traffic out of the count.
  at.sll_ifindex = int(if_nametoindex("veth1"));
  ::bind(packets.get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
  for (const auto& u : udp)
    if (!u) return ready.set_value(Error("эхо UDP не открыто"));
  if (!http || !packets) return ready.set_value(Error("сервер не открыт"));
  ready.set_value(okStatus());
  // The order matters: the loop below takes 0 as stop, 1 as packets, 2 as HTTP and everything from
  // 3 on as UDP.
  std::vector<pollfd> fds = {
      {stop_.get(), POLLIN, 0}, {packets.get(), POLLIN, 0}, {http.get(), POLLIN, 0}};
  for (auto& u : udp) fds.push_back({u.get(), POLLIN, 0});
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    // Must stay ahead of the answering branches, or a reply could leave before its packet is
    // counted.
    if (fds[1].revents & POLLIN) arrived_ += fromClient(packets.get());
    if (fds[2].revents & POLLIN) answerHttp(http.get());
    for (size_t i = 3; i < fds.size(); ++i)
      if (fds[i].revents & POLLIN) echoUdp(fds[i].fd);
  }
}

LeakNet::~LeakNet() {
  // No thread exists if Make gave up early. Otherwise the write wakes the endless poll, and the
  // join must finish before the members that the thread uses are destroyed.
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
}

// If setup fails, fn is not called and the status says why. An exception escaping fn would end the
// program, since it runs on another thread.
Status LeakNet::run(const std::function<void(Client&)>& fn, bool programsInside) const {
  Status result;
  testsupport::TempDir mountDir;
  // Mounts are made private first, so that the new one does not spread back to the machine's mount
  // namespace.
  std::thread t([&] {
    // A mount of our own of cgroup2, seen by this thread (and the classifier's) only.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", mountDir.path().c_str(), "cgroup2", 0, nullptr) != 0) {
      result = Error(std::string("cgroup2 не смонтирована: ") + std::strerror(errno));
      return;
    }
    const ProgramsOptions options{mountDir.path(), "twks-" + hexEncode(randomBytes(4))};
    std::unique_ptr<Programs> programs;
    auto open = [&] {
      auto opened = Programs::Open(options);
      if (opened) programs = std::move(*opened);
      if (!opened) result = opened.error();
      return opened.ok();
    };
    // programsInside picks the network namespace the programs are opened from: the one the thread
    // started in, or the client's.
    if (!programsInside && !open()) return;
    if (auto joined = joinNetns(*client_); !joined) {
      result = joined;
      return;
    }
    if (programsInside && !open()) return;
    Client client{*programs, mountDir.path(), options.group};
    fn(client);
    // The programs go before the mount they were opened on, so fn must not keep the Client.
    programs.reset();
    ::umount2(mountDir.path().c_str(), MNT_DETACH);
  });
  t.join();
  return result;
}

// The caller owns the descriptor, and the device vanishes when it is closed. The index is written
// only if the device was made.
Result<UniqueFd> LeakNet::tunnel(const std::string& name, uint32_t* index) const {
  UniqueFd fd;
  Status st = client_->run([&] {
    fd = UniqueFd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // At most 15 characters are copied, leaving the zeroed last byte as terminator.
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (fd && ::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) fd.reset();
    if (fd) *index = if_nametoindex(name.c_str());
  });
  if (!st) return st.error();
  if (!fd) return Error("TUN " + name + " не создан");
  TW_TRY(setUp(*client_,
               {{"addr", "add", "198.51.100.1/24", "dev", name}, {"link", "set", name, "up"}}));
  return fd;
}

Reach LeakNet::probe(Programs& programs, const std::string& exe,
                     std::vector<std::string> args) const {
  static std::atomic<int> n{0};
  // "--wait FIFO" goes in front of the connection the probe (or the child it runs) makes, and in
  // front of the child it runs, so that the child is made only once the parent is classified.
  std::vector<std::string> fifos;
  // The inner insert places the path and the outer one puts "--wait" before it. So "tcp A 80"
  // becomes "--wait go-0 tcp A 80", and "spawn X tcp A 80" becomes "--wait go-1 spawn X --wait
  // go-0 tcp A 80".
  auto wait = [&](std::vector<std::string>::iterator at) {
    fifos.push_back(dir_.file("go-" + std::to_string(n++)));
    return args.insert(args.insert(at, fifos.back()), "--wait");
  };
  wait(args.size() >= 3 ? args.end() - 3 : args.begin());
  if (args.at(0) == "spawn") wait(args.begin());
  args.insert(args.begin(), exe);
  for (const auto& fifo : fifos)
    if (::mkfifo(fifo.c_str(), 0600) != 0) return Reach::Failed;
  testsupport::ChildProcess child(InNamespace(*client_, args));
  // Goes backwards because the parent's FIFO was added last but has to be released first.
  for (auto it = fifos.rbegin(); it != fifos.rend(); ++it) {
    // The space and newline match the whole path, so go-1 is not taken for go-10.
    if (!child.waitOutput(" " + *it + "\n", 10s)) return Reach::Failed;
    programs.sync();
    UniqueFd go(::open(it->c_str(), O_WRONLY | O_CLOEXEC));
    (void)!::write(go.get(), "g", 1);
  }
  if (child.waitOutput("pass", 20s)) return Reach::Pass;
  // Only an explicit "blocked" counts as such; a crash or a timeout gives Failed.
  return contains(child.output(), "blocked") ? Reach::Blocked : Reach::Failed;
}

// The FIFO must exist before the child starts. Members are initialised in declaration order, so
// the class has to declare made_ ahead of child_.
WaitingProbe::WaitingProbe(const LeakNet& net, const std::string& exe, const std::string& fifo)
    : fifo_(fifo),
      made_(::mkfifo(fifo.c_str(), 0600) == 0),
      child_(InNamespace(net.client(), {exe, "--wait", fifo, "tcp", kServer4, "80"})) {}

bool WaitingProbe::ready() const {
  return made_ && child_.waitOutput("ready", 10s);
}

std::string WaitingProbe::connect() {
  // Opening for writing blocks until the probe has the FIFO open for reading, so call ready()
  // first.
  UniqueFd go(::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC));
  if (!go || ::write(go.get(), "g", 1) != 1) return "failed";
  if (child_.waitOutput("pass", 20s)) return "pass";
  return contains(child_.output(), "blocked") ? "blocked" : "failed";
}

}  // namespace tw::killswitch::test
