#include "tunadapter/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "tunadapter/batch.h"
#include "tunadapter/flowtable.h"
#include "tunadapter/owner.h"
#include "tunadapter/packet.h"
#include "tunadapter/socks.h"
#include "tunadapter/texts.h"
#include "util/syserr.h"

namespace tw::tunadapter {

namespace {

using std::chrono::seconds;

constexpr size_t kBuffer = 65536;
// A connection to the core that has not finished its SOCKS handshake by then is given up.
constexpr seconds kHandshakeTime{10};
// A connection with nothing passing either way for this long ends.
constexpr seconds kIdleTime{300};
// A connection one side of which has finished, with nothing passing for this long, ends.
constexpr seconds kHalfOpenTime{60};
// Datagrams kept for a flow while its association is being made.
constexpr size_t kFlowQueue = 16;

// Something the loop watches: a descriptor's events go to its handler.
struct Watch {
  std::function<void(uint32_t)> onEvents;
};

class Relay;

// A TCP segment of the interface as the stack's IP input would have noted it.
struct StackInput {
  ip_addr_t src{}, dst{};
  size_t headerLen = 0, totalLen = 0;
};

ip_addr_t lwipAddress(const Endpoint& e) {
  ip_addr_t a{};
  if (e.v6) {
    IP_SET_TYPE_VAL(a, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&a)->addr, e.ip6.data(), e.ip6.size());
    ip6_addr_clear_zone(ip_2_ip6(&a));
  } else {
    IP_SET_TYPE_VAL(a, IPADDR_TYPE_V4);
    ip_2_ip4(&a)->addr = htonl(e.ip);
  }
  return a;
}

Endpoint endpointOf(const ip_addr_t& a, uint16_t port) {
  if (!IP_IS_V6_VAL(a)) return Endpoint{ntohl(ip_2_ip4(&a)->addr), port};
  Ip6Address bytes;
  std::memcpy(bytes.data(), ip_2_ip6(&a)->addr, bytes.size());
  return Endpoint6(bytes, port);
}

// Link-local and multicast addresses belong to the interface's own link: nothing of them goes
// through a proxy.
bool ofTheLink(const Ip6Address& a) {
  return a[0] == 0xff || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80);
}

// A socket address for the endpoint; its length.
socklen_t socketAddress(const Endpoint& e, sockaddr_storage& out) {
  out = {};
  if (e.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    std::memcpy(&a->sin6_addr, e.ip6.data(), e.ip6.size());
    a->sin6_port = htons(e.port);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&out);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(e.ip);
  a->sin_port = htons(e.port);
  return sizeof *a;
}

// One TCP connection: the stack's side towards the program in the tunnel, a SOCKS5 connection
// to the core on the other.
class TcpConn {
 public:
  TcpConn(Relay& r, tcp_pcb* pcb, UniqueFd sock, Endpoint to);
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Callbacks of the stack.
  err_t received(pbuf* p);
  void sent();
  void failed();  // the stack has freed the pcb (reset by the program, or aborted)

  void housekeep(Clock::time_point now);
  bool dead() const { return dead_; }
  void abort();  // resets both sides

 private:
  // The request goes out at once, on a connection to the core that may still be being made, and
  // the program's bytes follow it without waiting for the answers: on a loaded machine every
  // wait for the core costs a turn of the scheduler, and short connections are made of them.
  // v2ray reads what follows the request as the connection's.
  enum class Stage { Handshake, Open };
  void sendRequest();
  bool requestSent() const { return helloSent_ == hello_.size(); }
  void onSocket(uint32_t events);
  void connected();
  void readReplies();
  void pumpToProgram();
  void pumpToCore();
  void finishIfDone();
  void close();  // both sides finished
  void interest();
  void detach();

  Relay& r_;
  tcp_pcb* pcb_;
  UniqueFd sock_;
  Endpoint to_;
  Watch watch_;
  Stage stage_ = Stage::Handshake;
  std::vector<uint8_t> hello_;
  size_t helloSent_ = 0;
  std::vector<uint8_t> replies_;
  std::vector<uint8_t> toCore_;  // taken from the program, not yet written to the core
  size_t toCoreOff_ = 0;
  bool programDone_ = false;  // the program sent its FIN
  bool coreDone_ = false;     // the core closed its side
  bool finSentToCore_ = false;
  bool paused_ = false;  // the stack's send buffer is full
  bool dead_ = false;
  uint32_t events_ = 0;
  Clock::time_point started_ = Clock::now();
  Clock::time_point active_ = started_;
};

// One UDP flow: a SOCKS5 UDP association for one source address and port.
class UdpFlow {
 public:
  UdpFlow(Relay& r, Endpoint client, bool own);
  ~UdpFlow();
  UdpFlow(const UdpFlow&) = delete;
  UdpFlow& operator=(const UdpFlow&) = delete;

  bool start();
  void send(const Endpoint& to, std::span<const uint8_t> payload);
  bool dead() const { return dead_; }

 private:
  void onControl(uint32_t events);
  void onDatagram(uint32_t events);
  void ready(const Endpoint& relay);

  Relay& r_;
  Endpoint client_;
  bool own_;  // a program's the configuration keeps out of the tunnel
  UniqueFd control_, dgram_;
  Watch controlWatch_, dgramWatch_;
  std::vector<uint8_t> hello_, replies_;
  bool helloSent_ = false;
  std::vector<std::vector<uint8_t>> queue_;  // wrapped, waiting for the association
  bool dead_ = false;
};

class Relay {
 public:
  explicit Relay(const Options& o, Interface& tun) : o_(o), tun_(tun) {}
  Result<int> run();

  // What the connections and flows use.
  bool watch(int fd, uint32_t events, Watch* w);
  void rewatch(int fd, uint32_t events, Watch* w);
  void unwatch(int fd);
  void writePacket(std::span<const uint8_t> packet);
  // A TCP segment of the stack: it waits in the batch until the loop has done its round.
  void queueSegment(std::span<const uint8_t> packet);
  void flush();
  // A connection to the core's inbound: the one for the programs kept out of the tunnel when own.
  UniqueFd dialCore(bool own);
  const socks::Credentials& who() const { return who_; }
  uint8_t* buffer() { return buffer_.data(); }
  void bury(TcpConn* c);
  void bury(const Endpoint& flow);

  // The stack's callbacks.
  err_t accepted(tcp_pcb* pcb);
  static err_t output(netif* n, pbuf* p, const ip4_addr_t*);
  static err_t output6(netif* n, pbuf* p, const ip6_addr_t*);

 private:
  Status setUp();
  void onTun(uint32_t events);
  void onPacket(std::span<const uint8_t> packet);
  void toStack(std::span<const uint8_t> packet, const StackInput& in);
  void ensureListener(uint16_t port);
  void forgetTimeWait(const ip_addr_t& from, uint16_t fromPort, const ip_addr_t& to,
                      uint16_t toPort);
  void toFlow(const Udp& udp);
  void housekeep();
  void sweep();

  const Options& o_;
  Interface& tun_;
  socks::Credentials who_{o_.user, o_.pass};
  Owners owners_{o_.ownApps};
  UniqueFd epoll_, signals_, core_;
  Watch tunWatch_, signalWatch_, coreWatch_;
  netif netif_{};
  std::unordered_map<uint16_t, tcp_pcb*> listeners_;
  std::unordered_map<TcpConn*, std::unique_ptr<TcpConn>> conns_;
  std::vector<std::unique_ptr<TcpConn>> deadConns_;
  FlowTable<UdpFlow> flows_{kMaxUdpFlows};
  std::vector<std::unique_ptr<UdpFlow>> deadFlows_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kBuffer);
  SegmentBatch batch_;
  bool stop_ = false;
  int exitCode_ = 0;
  Clock::time_point nextHousekeeping_ = Clock::now();
};

Relay* gRelay = nullptr;  // for lwIP's output callback, which carries no argument of ours

// ---- lwIP callbacks: plain functions that hand over to the object in arg.

err_t onAccept(void* arg, tcp_pcb* pcb, err_t err) {
  if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
  return static_cast<Relay*>(arg)->accepted(pcb);
}
err_t onRecv(void* arg, tcp_pcb*, pbuf* p, err_t) {
  if (arg == nullptr) {
    if (p) pbuf_free(p);
    return ERR_OK;
  }
  return static_cast<TcpConn*>(arg)->received(p);
}
err_t onSent(void* arg, tcp_pcb*, u16_t) {
  if (arg) static_cast<TcpConn*>(arg)->sent();
  return ERR_OK;
}
void onErr(void* arg, err_t) {
  if (arg) static_cast<TcpConn*>(arg)->failed();
}

void setNonBlockingReset(int fd) {
  // Closing with a zero linger sends a reset, as the program's reset asks.
  linger l{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// ---- TcpConn

TcpConn::TcpConn(Relay& r, tcp_pcb* pcb, UniqueFd sock, Endpoint to)
    : r_(r), pcb_(pcb), sock_(std::move(sock)), to_(to) {
  watch_.onEvents = [this](uint32_t ev) { onSocket(ev); };
  tcp_arg(pcb_, this);
  tcp_recv(pcb_, onRecv);
  tcp_sent(pcb_, onSent);
  tcp_err(pcb_, onErr);
  hello_ = socks::Handshake(r_.who(), socks::kConnect, to_);
  events_ = EPOLLOUT | EPOLLIN;
  if (!r_.watch(sock_.get(), events_, &watch_)) {
    abort();
    return;
  }
  sendRequest();
}

void TcpConn::sendRequest() {
  if (requestSent()) return;
  const ssize_t n =
      ::send(sock_.get(), hello_.data() + helloSent_, hello_.size() - helloSent_, MSG_NOSIGNAL);
  // Not connected yet: EAGAIN, and the socket says when it can take the request.
  if (n < 0 && errno != EAGAIN && errno != EINTR) return abort();
  if (n > 0) helloSent_ += size_t(n);
}

TcpConn::~TcpConn() {
  detach();
  if (sock_) r_.unwatch(sock_.get());
}

void TcpConn::detach() {
  if (!pcb_) return;
  tcp_arg(pcb_, nullptr);
  tcp_recv(pcb_, nullptr);
  tcp_sent(pcb_, nullptr);
  tcp_err(pcb_, nullptr);
}

void TcpConn::abort() {
  if (dead_) return;
  dead_ = true;
  if (pcb_) {
    detach();
    tcp_abort(pcb_);
    pcb_ = nullptr;
  }
  if (sock_) {
    setNonBlockingReset(sock_.get());
    r_.unwatch(sock_.get());
    sock_.reset();
  }
  r_.bury(this);
}

void TcpConn::close() {
  if (dead_) return;
  dead_ = true;
  if (pcb_) {
    detach();
    if (tcp_close(pcb_) != ERR_OK) tcp_abort(pcb_);
    pcb_ = nullptr;
  }
  if (sock_) {
    r_.unwatch(sock_.get());
    sock_.reset();
  }
  r_.bury(this);
}

void TcpConn::failed() {
  pcb_ = nullptr;  // already freed by the stack
  abort();
}

err_t TcpConn::received(pbuf* p) {
  if (dead_) {
    if (p) pbuf_free(p);
    return ERR_OK;
  }
  active_ = Clock::now();
  if (p == nullptr) {
    programDone_ = true;
    pumpToCore();
    finishIfDone();
    return ERR_OK;
  }
  const size_t had = toCore_.size();
  toCore_.resize(had + p->tot_len);
  pbuf_copy_partial(p, toCore_.data() + had, p->tot_len, 0);
  pbuf_free(p);
  pumpToCore();
  return dead_ ? ERR_ABRT : ERR_OK;
}

void TcpConn::sent() {
  if (dead_) return;
  active_ = Clock::now();
  if (paused_) {
    paused_ = false;
    pumpToProgram();
  }
  finishIfDone();
}

void TcpConn::interest() {
  if (dead_ || !sock_) return;
  uint32_t want = 0;
  switch (stage_) {
    case Stage::Handshake:
      want = EPOLLIN;
      if (!requestSent() || toCoreOff_ < toCore_.size()) want |= EPOLLOUT;
      break;
    case Stage::Open:
      if (toCoreOff_ < toCore_.size()) want |= EPOLLOUT;
      if (!coreDone_ && !paused_) want |= EPOLLIN;
      break;
  }
  if (want != events_) {
    events_ = want;
    r_.rewatch(sock_.get(), events_, &watch_);
  }
}

void TcpConn::onSocket(uint32_t ev) {
  if (dead_) return;
  if (ev & EPOLLERR) return abort();
  if ((ev & EPOLLHUP) && coreDone_) {
    // The core's side is gone both ways: nothing more can reach it.
    if (programDone_ && toCore_.empty()) return close();
    return abort();
  }
  if (stage_ == Stage::Handshake) {
    if (ev & EPOLLOUT) {
      sendRequest();
      pumpToCore();
    }
    if (!dead_ && (ev & (EPOLLIN | EPOLLHUP))) readReplies();
  } else {
    if (ev & EPOLLOUT) pumpToCore();
    if (!dead_ && (ev & (EPOLLIN | EPOLLHUP | EPOLLERR))) pumpToProgram();
  }
  interest();
}

void TcpConn::readReplies() {
  uint8_t buf[512];
  const ssize_t n = ::recv(sock_.get(), buf, sizeof buf, 0);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return abort();
  if (n < 0) return;
  replies_.insert(replies_.end(), buf, buf + n);
  const socks::Reply rep = socks::ParseReplies(replies_);
  if (rep.state == socks::Reply::State::Refused) return abort();
  if (rep.state == socks::Reply::State::More) return;
  stage_ = Stage::Open;
  active_ = Clock::now();
  // Bytes of the core that came with the answers.
  if (rep.consumed < replies_.size() && pcb_) {
    const auto extra = uint16_t(replies_.size() - rep.consumed);
    if (tcp_write(pcb_, replies_.data() + rep.consumed, extra, TCP_WRITE_FLAG_COPY) != ERR_OK)
      return abort();
    tcp_output(pcb_);
  }
  replies_.clear();
  replies_.shrink_to_fit();
  hello_.clear();
  hello_.shrink_to_fit();
  helloSent_ = 0;
  pumpToCore();
}

void TcpConn::pumpToCore() {
  if (dead_ || !requestSent()) return;
  while (toCoreOff_ < toCore_.size()) {
    const ssize_t n =
        ::send(sock_.get(), toCore_.data() + toCoreOff_, toCore_.size() - toCoreOff_, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) return abort();
    toCoreOff_ += size_t(n);
    active_ = Clock::now();
    // The stack's window opens only by what the core has taken.
    if (pcb_) tcp_recved(pcb_, u16_t(n));
  }
  if (toCoreOff_ == toCore_.size()) {
    toCore_.clear();
    toCoreOff_ = 0;
    if (toCore_.capacity() > kBuffer) toCore_.shrink_to_fit();
  }
  // The end only once the core has taken the request: its answers come on the same connection.
  if (stage_ == Stage::Open && programDone_ && toCore_.empty() && !finSentToCore_) {
    finSentToCore_ = true;
    ::shutdown(sock_.get(), SHUT_WR);
  }
  interest();
}

void TcpConn::pumpToProgram() {
  while (!dead_ && !coreDone_ && pcb_) {
    const size_t room = std::min<size_t>(tcp_sndbuf(pcb_), 0xffff);
    if (room == 0 || tcp_sndqueuelen(pcb_) >= TCP_SND_QUEUELEN / 2) {
      paused_ = true;
      break;
    }
    const ssize_t n = ::recv(sock_.get(), r_.buffer(), room, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) return abort();
    if (n == 0) {
      coreDone_ = true;
      tcp_shutdown(pcb_, 0, 1);
      break;
    }
    active_ = Clock::now();
    if (tcp_write(pcb_, r_.buffer(), u16_t(n), TCP_WRITE_FLAG_COPY) != ERR_OK) return abort();
  }
  if (pcb_) tcp_output(pcb_);
  finishIfDone();
  interest();
}

void TcpConn::finishIfDone() {
  if (!dead_ && programDone_ && coreDone_ && finSentToCore_) close();
}

void TcpConn::housekeep(Clock::time_point now) {
  if (dead_) return;
  if (stage_ != Stage::Open) {
    if (now - started_ > kHandshakeTime) abort();
    return;
  }
  const auto quiet = now - active_;
  if (quiet > kIdleTime || ((programDone_ || coreDone_) && quiet > kHalfOpenTime)) abort();
}

// ---- UdpFlow

UdpFlow::UdpFlow(Relay& r, Endpoint client, bool own) : r_(r), client_(client), own_(own) {
  controlWatch_.onEvents = [this](uint32_t ev) { onControl(ev); };
  dgramWatch_.onEvents = [this](uint32_t ev) { onDatagram(ev); };
}

UdpFlow::~UdpFlow() {
  if (control_) r_.unwatch(control_.get());
  if (dgram_) r_.unwatch(dgram_.get());
}

bool UdpFlow::start() {
  control_ = r_.dialCore(own_);
  if (!control_) return false;
  hello_ = socks::Handshake(r_.who(), socks::kUdpAssociate, Endpoint{});
  return r_.watch(control_.get(), EPOLLOUT | EPOLLIN, &controlWatch_);
}

void UdpFlow::send(const Endpoint& to, std::span<const uint8_t> payload) {
  std::vector<uint8_t> wrapped = socks::WrapDatagram(to, payload);
  if (!dgram_) {
    if (queue_.size() < kFlowQueue) queue_.push_back(std::move(wrapped));
    return;
  }
  (void)::send(dgram_.get(), wrapped.data(), wrapped.size(), MSG_NOSIGNAL);
}

void UdpFlow::onControl(uint32_t ev) {
  if (dead_) return;
  if (!helloSent_) {
    if (!(ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(control_.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0 || ::send(control_.get(), hello_.data(), hello_.size(), MSG_NOSIGNAL) !=
                        ssize_t(hello_.size())) {
      dead_ = true;
      return r_.bury(client_);
    }
    helloSent_ = true;
    r_.rewatch(control_.get(), EPOLLIN, &controlWatch_);
    return;
  }
  uint8_t buf[512];
  const ssize_t n = ::recv(control_.get(), buf, sizeof buf, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0 || dgram_) {
    // The association ends with its control connection; anything more on it is not SOCKS.
    dead_ = true;
    return r_.bury(client_);
  }
  replies_.insert(replies_.end(), buf, buf + n);
  const socks::Reply rep = socks::ParseReplies(replies_);
  if (rep.state == socks::Reply::State::More) return;
  if (rep.state == socks::Reply::State::Refused) {
    dead_ = true;
    return r_.bury(client_);
  }
  Endpoint relay = rep.bound;
  // An unspecified relay address means the address the control connection reached.
  if (!relay.v6 && relay.ip == 0) relay.ip = INADDR_LOOPBACK;
  if (relay.v6 && relay.ip6 == Ip6Address{}) relay = Endpoint{INADDR_LOOPBACK, relay.port};
  ready(relay);
}

void UdpFlow::ready(const Endpoint& relay) {
  dgram_ = UniqueFd(
      ::socket(relay.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_storage a{};
  const socklen_t len = socketAddress(relay, a);
  if (!dgram_ || ::connect(dgram_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      !r_.watch(dgram_.get(), EPOLLIN, &dgramWatch_)) {
    dead_ = true;
    return r_.bury(client_);
  }
  for (const auto& d : queue_) (void)::send(dgram_.get(), d.data(), d.size(), MSG_NOSIGNAL);
  queue_.clear();
}

void UdpFlow::onDatagram(uint32_t) {
  for (int i = 0; i < 64 && !dead_; ++i) {
    const ssize_t n = ::recv(dgram_.get(), r_.buffer(), kBuffer, 0);
    if (n < 0) return;  // EAGAIN, or an error the core reported for one datagram
    auto d = socks::UnwrapDatagram({r_.buffer(), size_t(n)});
    if (!d) continue;
    // The core may give an IPv4 source as mapped into IPv6, or the other way round.
    std::vector<uint8_t> packet = BuildUdp(InFamilyOf(d->from, client_), client_, d->payload);
    if (!packet.empty()) r_.writePacket(packet);
  }
}

// ---- Relay

bool Relay::watch(int fd, uint32_t events, Watch* w) {
  epoll_event e{};
  e.events = events;
  e.data.ptr = w;
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &e) == 0;
}

void Relay::rewatch(int fd, uint32_t events, Watch* w) {
  epoll_event e{};
  e.events = events;
  e.data.ptr = w;
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &e);
}

void Relay::unwatch(int fd) {
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void Relay::writePacket(std::span<const uint8_t> packet) {
  flush();  // what the stack sent before goes first
  // A full queue of the interface drops the packet, as a link would; TCP sends it again.
  static const uint8_t kPlain[kVirtioHeader] = {};
  iovec parts[2] = {{const_cast<uint8_t*>(kPlain), sizeof kPlain},
                    {const_cast<uint8_t*>(packet.data()), packet.size()}};
  (void)!::writev(tun_.fd(), parts, 2);
}

void Relay::queueSegment(std::span<const uint8_t> packet) {
  if (batch_.add(packet)) return;
  flush();
  batch_.add(packet);
}

void Relay::flush() {
  if (batch_.empty()) return;
  const std::span<const uint8_t> out = batch_.take();
  (void)!::write(tun_.fd(), out.data(), out.size());
}

UniqueFd Relay::dialCore(bool own) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fd;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(own ? o_.ownPort : o_.socksPort));
  int one = 1;
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
    return UniqueFd();
  return fd;
}

void Relay::bury(TcpConn* c) {
  auto it = conns_.find(c);
  if (it == conns_.end()) return;
  deadConns_.push_back(std::move(it->second));
  conns_.erase(it);
}

void Relay::bury(const Endpoint& flow) {
  if (auto f = flows_.remove(flow)) deadFlows_.push_back(std::move(f));
}

err_t Relay::accepted(tcp_pcb* pcb) {
  if (conns_.size() >= kMaxTcp) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  const Endpoint from = endpointOf(pcb->remote_ip, pcb->remote_port);
  const Endpoint to = endpointOf(pcb->local_ip, pcb->local_port);
  UniqueFd sock = dialCore(o_.ownPort > 0 && owners_.owns(kProtoTcp, from, to));
  if (!sock) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  tcp_nagle_disable(pcb);
  auto conn = std::make_unique<TcpConn>(*this, pcb, std::move(sock), to);
  TcpConn* raw = conn.get();
  if (raw->dead()) {
    // The connection could not be watched; it has aborted the pcb itself.
    return ERR_ABRT;
  }
  conns_[raw] = std::move(conn);
  return ERR_OK;
}

err_t Relay::output6(netif* n, pbuf* p, const ip6_addr_t*) {
  return output(n, p, nullptr);
}

err_t Relay::output(netif*, pbuf* p, const ip4_addr_t*) {
  if (!gRelay) return ERR_IF;
  if (p->next == nullptr) {
    gRelay->queueSegment({static_cast<const uint8_t*>(p->payload), p->len});
    return ERR_OK;
  }
  std::vector<uint8_t> flat(p->tot_len);
  pbuf_copy_partial(p, flat.data(), p->tot_len, 0);
  gRelay->queueSegment(flat);
  return ERR_OK;
}

err_t netifInit(netif* n) {
  n->name[0] = 't';
  n->name[1] = 'w';
  n->output = Relay::output;
  n->output_ip6 = Relay::output6;
  return ERR_OK;
}

void Relay::ensureListener(uint16_t port) {
  if (listeners_.count(port)) return;
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
  if (!pcb) return;
  ip_set_option(pcb, SOF_REUSEADDR);
  if (tcp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
    tcp_close(pcb);
    return;
  }
  tcp_pcb* listener = tcp_listen(pcb);
  if (!listener) {
    tcp_close(pcb);
    return;
  }
  tcp_arg(listener, this);
  tcp_accept(listener, onAccept);
  listeners_[port] = listener;
}

// The program's kernel keeps no TIME_WAIT for a connection that the far side closed first, so it
// may open the same four-tuple again at once; the stack's own TIME_WAIT for it would answer that
// SYN with an ACK and stall the new connection for minutes. The stack's side is only a relay, and
// the program's kernel guards the old connection's segments itself: the old one is forgotten.
void Relay::forgetTimeWait(const ip_addr_t& from, uint16_t fromPort, const ip_addr_t& to,
                           uint16_t toPort) {
  for (tcp_pcb* pcb = tcp_tw_pcbs; pcb != nullptr;) {
    tcp_pcb* next = pcb->next;
    if (pcb->remote_port == fromPort && pcb->local_port == toPort &&
        ip_addr_cmp(&pcb->remote_ip, &from) && ip_addr_cmp(&pcb->local_ip, &to))
      tcp_abandon(pcb, 0);
    pcb = next;
  }
}

void Relay::toStack(std::span<const uint8_t> packet, const StackInput& in) {
  const size_t tcpLen = in.totalLen - in.headerLen;
  if (tcpLen < 20) return;
  const uint8_t* tcp = packet.data() + in.headerLen;
  const bool syn = (tcp[13] & 0x02) && !(tcp[13] & 0x10);
  if (syn) {
    const auto dstPort = uint16_t(tcp[2] << 8 | tcp[3]);
    forgetTimeWait(in.src, uint16_t(tcp[0] << 8 | tcp[1]), in.dst, dstPort);
    ensureListener(dstPort);
  }
  pbuf* p = pbuf_alloc(PBUF_RAW, u16_t(in.totalLen), PBUF_RAM);
  if (!p) return;
  pbuf_take(p, packet.data(), u16_t(in.totalLen));
  // What lwIP's IP input would have noted about the packet before handing it to TCP.
  ip_data.current_netif = &netif_;
  ip_data.current_input_netif = &netif_;
  if (IP_IS_V6_VAL(in.src))
    ip_data.current_ip6_header = static_cast<ip6_hdr*>(p->payload);
  else
    ip_data.current_ip4_header = static_cast<const ip_hdr*>(p->payload);
  ip_data.current_ip_header_tot_len = u16_t(in.headerLen);
  ip_data.current_iphdr_src = in.src;
  ip_data.current_iphdr_dest = in.dst;
  pbuf_remove_header(p, in.headerLen);
  tcp_input(p, &netif_);
  ip_data = ip_globals{};
}

void Relay::toFlow(const Udp& udp) {
  const auto now = Clock::now();
  UdpFlow* flow = flows_.find(udp.from);
  if (!flow) {
    const bool own = o_.ownPort > 0 && owners_.owns(kProtoUdp, udp.from, udp.to);
    auto made = std::make_unique<UdpFlow>(*this, udp.from, own);
    if (!made->start()) return;
    flow = made.get();
    if (auto evicted = flows_.add(udp.from, std::move(made), now, IdleFor(udp.to.port)))
      deadFlows_.push_back(std::move(evicted));
  } else {
    flows_.touch(udp.from, now, IdleFor(udp.to.port));
  }
  flow->send(udp.to, udp.payload);
}

void Relay::onPacket(std::span<const uint8_t> packet) {
  if (auto ip = ParseIp4(packet)) {
    switch (ip->protocol) {
      case kProtoTcp:
        toStack(packet, {lwipAddress({ip->src, 0}), lwipAddress({ip->dst, 0}), ip->headerLen,
                         ip->totalLen});
        break;
      case kProtoUdp:
        if (auto udp = ParseUdp(packet)) toFlow(*udp);
        break;
      case kProtoIcmp:
        if (auto answer = RefuseEcho4(packet); !answer.empty()) writePacket(answer);
        break;
      default:
        break;
    }
    return;
  }
  auto ip = ParseIp6(packet);
  // Broken packets, and the link's own (neighbour discovery, multicast listeners), are not
  // carried.
  if (!ip || ofTheLink(ip->src) || ofTheLink(ip->dst)) return;
  switch (ip->protocol) {
    case kProtoTcp:
      toStack(packet, {lwipAddress(Endpoint6(ip->src, 0)), lwipAddress(Endpoint6(ip->dst, 0)),
                       ip->headerLen, ip->totalLen});
      break;
    case kProtoUdp:
      if (auto udp = ParseUdp(packet)) toFlow(*udp);
      break;
    case kProtoIcmp6:
      if (auto answer = RefuseEcho6(packet); !answer.empty()) writePacket(answer);
      break;
    default:
      break;
  }
}

void Relay::onTun(uint32_t) {
  // A bounded batch, so timers and sockets get their turn under a flood.
  for (int i = 0; i < 256; ++i) {
    const ssize_t n = ::read(tun_.fd(), buffer_.data(), buffer_.size());
    if (n <= 0) return;
    // The kernel hands whole packets, each behind a virtio header that says nothing for them:
    // the interface does no offload towards the adapter.
    if (size_t(n) > kVirtioHeader)
      onPacket({buffer_.data() + kVirtioHeader, size_t(n) - kVirtioHeader});
  }
}

void Relay::housekeep() {
  const auto now = Clock::now();
  if (now < nextHousekeeping_) return;
  nextHousekeeping_ = now + seconds(1);
  std::vector<TcpConn*> all;
  all.reserve(conns_.size());
  for (auto& [c, _] : conns_) all.push_back(c);
  for (TcpConn* c : all) c->housekeep(now);
  for (auto& f : flows_.expire(now)) deadFlows_.push_back(std::move(f));
}

void Relay::sweep() {
  deadConns_.clear();
  deadFlows_.clear();
}

Status Relay::setUp() {
  epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return Error(sysErrorText(errno)).wrap(texts::kLoop);
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  signals_ = UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_) return Error(sysErrorText(errno)).wrap(texts::kLoop);
  signalWatch_.onEvents = [this](uint32_t) { stop_ = true; };
  tunWatch_.onEvents = [this](uint32_t ev) { onTun(ev); };
  if (!watch(signals_.get(), EPOLLIN, &signalWatch_) || !watch(tun_.fd(), EPOLLIN, &tunWatch_))
    return Error(sysErrorText(errno)).wrap(texts::kLoop);
  if (o_.corePid > 0) {
    core_ = UniqueFd(int(::syscall(SYS_pidfd_open, o_.corePid, 0)));
    if (!core_) return Error(sysErrorText(errno)).wrap(texts::kCoreGone);
    coreWatch_.onEvents = [this](uint32_t) {
      int status = 0;
      if (::waitpid(o_.corePid, &status, WNOHANG) <= 0) return;
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      stop_ = true;
    };
    if (!watch(core_.get(), EPOLLIN, &coreWatch_)) return Error(sysErrorText(errno));
  }
  lwip_init();
  ip4_addr_t addr, mask, gw;
  // The stack routes its answers only through an interface with an address, and loops back
  // what is addressed to that address: so it is the IPv4 dummy address, which no program in the
  // tunnel ever has.
  addr.addr = htonl(0xc0000008);  // 192.0.0.8
  mask.addr = htonl(0xffffffff);
  gw.addr = 0;
  if (!netif_add(&netif_, &addr, &mask, &gw, nullptr, netifInit, ip_input))
    return Error(texts::kStack);
  netif_.mtu = u16_t(o_.mtu);
#if LWIP_ND6_ALLOW_RA_UPDATES
  netif_.mtu6 = u16_t(o_.mtu);
#endif
  netif_set_default(&netif_);
  netif_set_link_up(&netif_);
  netif_set_up(&netif_);
  return {};
}

Result<int> Relay::run() {
  gRelay = this;
  if (Status st = setUp(); !st.ok()) return st.error();
  std::vector<epoll_event> events(256);
  while (!stop_) {
    sys_check_timeouts();
    housekeep();
    flush();  // nothing waits in the batch while the loop sleeps
    const u32_t next = sys_timeouts_sleeptime();
    const int wait =
        next == SYS_TIMEOUTS_SLEEPTIME_INFINITE ? 1000 : int(std::min<u32_t>(next, 1000));
    const int n = ::epoll_wait(epoll_.get(), events.data(), int(events.size()), wait);
    if (n < 0 && errno != EINTR) return Error(sysErrorText(errno)).wrap(texts::kLoop);
    for (int i = 0; i < n; ++i)
      static_cast<Watch*>(events[size_t(i)].data.ptr)->onEvents(events[size_t(i)].events);
    sweep();
    flush();
  }
  // Everything goes with a reset: the programs learn at once that their connections are over.
  std::vector<TcpConn*> all;
  for (auto& [c, _] : conns_) all.push_back(c);
  for (TcpConn* c : all) c->abort();
  sweep();
  flush();
  gRelay = nullptr;
  return exitCode_;
}

}  // namespace

Result<int> Run(const Options& o, Interface& tun) {
  Relay r(o, tun);
  return r.run();
}

}  // namespace tw::tunadapter
