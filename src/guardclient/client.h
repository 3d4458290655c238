// The program's side of the Guard service's socket. One command connection is kept between calls
// because the service ties the kill switch and the tunnel to the connection that asked for them;
// a status ping never waits behind a command, and the tunnel log and watch have connections of
// their own. Before anything is written the socket's server must be the expected owner (root):
// any local user could otherwise stand a socket of their own at the path.
//
// Errors: a service error is an error whose text is exactly the service's; transport errors
// (opening, writing, reading, decoding) come as they are.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brand/brand.h"
#include "engine/guard.h"
#include "guardclient/install.h"
#include "guardsvc/protocol.h"
#include "util/context.h"
#include "util/result.h"
#include "util/tasks.h"

namespace tw::guardclient {

// The protocol's records, defined once for both sides.
using guardsvc::Request;
using guardsvc::Response;

// One connection to the service's socket, with a deadline for the exchange in progress.
class GuardPipe {
 public:
  // Connects within the limit and checks, before anything is sent, that the server runs as
  // ownerUid.
  static Result<std::shared_ptr<GuardPipe>> Open(const std::string& path, uint32_t ownerUid,
                                                 Clock::duration limit, size_t bufferSize = 4096);
  explicit GuardPipe(int fd, size_t bufferSize);
  ~GuardPipe();
  GuardPipe(const GuardPipe&) = delete;
  GuardPipe& operator=(const GuardPipe&) = delete;

  // Reads and writes after this point fail; nullopt waits without end.
  void setDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  tw::Status writeLine(std::string_view line);
  // The next line without its LF.
  Result<std::string> readLine();
  // Ends a pending read or write from another thread; the connection is dead after it.
  void abort();

 private:
  // Waits until the descriptor is ready for the events; false after the deadline.
  bool waitFor(short events);

  const int fd_;
  const size_t bufferSize_;
  std::optional<Clock::time_point> deadline_;
  std::string pending_;
};

// The outcome of one exchange: the answer when one was decoded (also a refusal), and the error:
// the service's own text, or the transport's.
struct Exchange {
  std::optional<Response> response;
  tw::Status status;
};

struct ClientOptions {
  std::string socketPath;  // the edition's PipeName
  uint32_t ownerUid = 0;   // the uid the socket's server must run as
  brand::Passport edition = brand::Current();
  // Asked to start the service when it does not answer; without one the service counts as not
  // installed.
  std::shared_ptr<ServiceManager> manager;
  bool allowLan = false;  // sent as allowLan with enable and update-block-begin
  int64_t testTtl = 0;    // sent as ttl with enable; 0 sends none
  std::string selfPath;   // the program's own executable; /proc/self/exe when empty
};

// The application's options: the edition's socket and service, the LAN let through, and the
// kill switch's time-to-live from TARNWICK_GUARD_TTL when it holds an integer.
ClientOptions ApplicationClientOptions(std::shared_ptr<ServiceManager> manager);

struct GuardStatus {
  bool answered = false;
  bool compatible = false;  // protocol above 2
};

struct GuardInfo {
  std::string version;
  int proto = 0;
};

// A token with its lease's outcome: a token may come with the transport error of a begin whose
// answer was lost, and the caller decides what to do with it.
struct UpdateBlockGrant {
  std::string token;
  std::optional<Error> error;
};

struct ProbeResult {
  bool holds = false;  // a kill switch or an update block
  bool tun = false;
  bool answered = false;
};

// The limits of each kind of exchange.
struct ClientLimits {
  static constexpr Clock::duration kOpen = std::chrono::seconds(2);
  static constexpr Clock::duration kCommand = std::chrono::seconds(15);
  static constexpr Clock::duration kTunStart = std::chrono::seconds(270);
  static constexpr Clock::duration kPing = std::chrono::seconds(3);
  static constexpr Clock::duration kProbeOpen = std::chrono::milliseconds(500);
  static constexpr Clock::duration kProbe = std::chrono::milliseconds(1500);
  static constexpr Clock::duration kRepairOpen = std::chrono::seconds(3);
  static constexpr Clock::duration kRepair = std::chrono::seconds(240);
  static constexpr Clock::duration kReady = std::chrono::seconds(60);
  static constexpr Clock::duration kSelfUpdate = std::chrono::seconds(25);
  static constexpr Clock::duration kRetry = std::chrono::milliseconds(700);
};

class Client final : public engine::Guard {
 public:
  explicit Client(ClientOptions options);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Available() override;
  // Reports only the service's refusals.
  tw::Status Disable() override;
  tw::Status Enable(const std::vector<std::string>& programs, bool tunProfile) override;
  bool Ready(const Context& ctx, const std::function<void()>& waiting) override;
  // Ending the context closes the connection under the pending answer.
  tw::Status StartTun(const Context& ctx, const std::string& config, int64_t socksPort) override;
  // Reports only the service's refusals.
  tw::Status StopTun() override;
  std::string TunAdapter() override;
  Result<engine::TunLogChunk> TunLog(int64_t cursor) override;
  engine::TunNotices WatchTun(const Context& ctx) override;

  // Never waits behind a command: while one holds the command connection it pings on its own.
  GuardStatus Status();
  // What the last answer told, without asking.
  GuardInfo Info() const;
  // Hands the service a replacement executable and waits up to 25 s for the new version.
  tw::Status SelfUpdate(const std::string& path, const std::string& version,
                        const std::string& sig);
  UpdateBlockGrant BeginUpdateBlock(const std::string& coreExe, bool tunProfile);
  tw::Status EndUpdateBlock(const std::string& token);
  // The service's repair report.
  Result<std::string> Repair();

  // Pings another edition's socket; nothing is remembered.
  static ProbeResult Probe(const std::string& socketPath, uint32_t ownerUid = 0);

 private:
  // One exchange on the command connection; the caller holds mu_.
  Exchange call(const Request& req, Clock::duration limit);
  void forget();
  Exchange pingOnce() const;
  void remember(const Response& r);
  std::string selfPath() const;

  const ClientOptions o_;

  std::mutex mu_;  // held for a whole exchange on the command connection
  std::shared_ptr<GuardPipe> conn_;

  std::mutex liveMu_;  // guards live_; never held while waiting
  std::shared_ptr<GuardPipe> live_;

  std::atomic<int> proto_{0};
  mutable std::mutex factsMu_;  // guards the remembered texts below
  std::string version_;
  std::string adapter_;
  std::string logKey_;

  std::mutex logMu_;  // held for a whole exchange on the log connection
  std::shared_ptr<GuardPipe> logConn_;

  TaskGroup watches_;
};

// One exchange over a connection of its own.
Exchange CallPipe(const std::string& path, uint32_t ownerUid, Clock::duration openLimit,
                  Clock::duration limit, const Request& req);

}  // namespace tw::guardclient
