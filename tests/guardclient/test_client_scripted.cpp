// The Guard client against a scripted server: old protocols, answers held back, connections
// dropped mid-exchange, and a socket whose server is not root.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "guardclient/client.h"
#include "guardsvc/logcipher.h"
#include "support/netio.h"
#include "support/support.h"
#include "util/base64.h"
#include "util/channel.h"
#include "util/fd.h"
#include "util/tasks.h"

namespace tw::guardclient::test {
namespace {

// The program's client, not the raw test client of the service's own tests.
using Client = ::tw::guardclient::Client;

using namespace std::chrono_literals;

// An empty UniqueFd tells the caller that bind or listen failed. Bind refuses a path that already
// exists, so a test that starts one server after another removes the old socket file in between.
UniqueFd listenOn(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd.get(), 16) != 0)
    return UniqueFd();
  return fd;
}

// Serves each connection on a task of its own: every request line is recorded and handed to the
// script, whose answer is written back; no answer drops the connection.
class ScriptedServer {
 public:
  using Script = std::function<std::optional<Response>(const Request&, const Context&)>;

  // The socket is bound and listening before the constructor returns, so a client may connect at
  // once: the backlog holds the connection until the accept task picks it up. Whatever the script
  // captures by reference must be declared before the server, because the server's tasks use it
  // until the destructor has waited for them.
  ScriptedServer(std::string path, Script script)
      : path_(std::move(path)), script_(std::move(script)), listener_(listenOn(path_)) {
    tasks_.spawn([this](const Context& ctx) { accept(ctx); });
  }
  // The order matters. Cancelling ends the accept loop and the scripts that wait on their context,
  // shutting the sockets down ends the reads that no context reaches, and only then can the wait
  // finish. After it no task touches the members any more.
  ~ScriptedServer() {
    tasks_.cancel();
    shutdownAll();
    tasks_.wait();
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int connections() const { return connections_; }

  // The connection that carried the request line.
  std::map<std::string, int> connectionOf() const {
    std::lock_guard lock(mu_);
    return connOf_;
  }

 private:
  void accept(const Context& ctx) {
    // accept4 blocks without looking at the context. Shutting the listener down makes it return an
    // error, which ends the loop below.
    auto wake = ctx.onCancel([this] { ::shutdown(listener_.get(), SHUT_RDWR); });
    while (!ctx.done()) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // Only this task increments the counter, so the ids run 1, 2, 3 in the order of acceptance.
      const int id = ++connections_;
      {
        // Recorded before the serving task starts, so shutdownAll can also reach a connection
        // whose task has not begun to read.
        std::lock_guard lock(mu_);
        open_.push_back(fd);
      }
      tasks_.spawn([this, fd, id](const Context& c) { serve(UniqueFd(fd), id, c); });
    }
  }

  // The descriptor is owned here: when the loop over the lines ends, leaving the function closes
  // the connection, and that is how the client sees a drop.
  void serve(UniqueFd fd, int id, const Context& ctx) {
    testsupport::forEachLine(fd.get(), [&](const std::string& line) {
      {
        // The line is recorded before the script runs, so a test can see a request that is still
        // held or is dropped unanswered. The lock is let go before the script, which may block for
        // long while the test calls lines(). The map is keyed by the text: the same line sent
        // twice keeps the id of the later connection.
        std::lock_guard lock(mu_);
        lines_.push_back(line);
        connOf_[line] = id;
      }
      // A line that cannot be decoded still reaches the script, as a default Request.
      auto answer = script_(guardsvc::DecodeRequest(line).value_or(Request{}), ctx);
      if (!answer) return false;
      const std::string out = guardsvc::EncodeResponse(*answer) + "\n";
      // Without MSG_NOSIGNAL, writing to a client that has already hung up would raise SIGPIPE and
      // end the whole test program. With it the send fails and the loop stops.
      return ::send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL) >= 0;
    });
  }

  void shutdownAll() {
    std::lock_guard lock(mu_);
    // Shutdown only wakes the reads; closing is left to the UniqueFd in serve.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

  const std::string path_;
  const Script script_;
  // Built from path_, so it has to be declared after it: members are initialised in the order of
  // declaration.
  UniqueFd listener_;
  // Guards lines_, connOf_ and open_. The connection count is atomic and is read without it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::map<std::string, int> connOf_;
  std::vector<int> open_;
  std::atomic<int> connections_{0};
  TaskGroup tasks_;
};

Response answer(int proto, bool ok = true) {
  Response r;
  r.ok = ok;
  r.proto = proto;
  // The self-update test relies on this differing from the 2.0.0 it installs.
  r.version = "0.9.0";
  return r;
}

// Answers every request as a service of the protocol does.
ScriptedServer::Script speaks(int proto) {
  return [proto](const Request&, const Context&) { return answer(proto); };
}

// A service manager that only counts what it is asked.
class FakeManager final : public ServiceManager {
 public:
  ServiceState state() override {
    ++asked;
    return {true, false};
  }
  void tryStart() override { ++asked; }
  // Stays 0 in the protocol table below: a service that answers, even with too old a protocol,
  // gives the client no reason to turn to the manager.
  std::atomic<int> asked{0};
};

// Googletest builds a new fixture for each test, so no two tests share a folder or a socket. No
// server runs until the test starts one.
class Scripted : public ::testing::Test {
 protected:
  std::string socket() const { return dir_.file("guard.sock"); }
  // Each call makes a separate Client with a state of its own. A test about reusing a connection
  // or a remembered protocol has to keep one in a variable.
  Client client() const { return Client(options()); }
  ClientOptions options() const {
    ClientOptions o;
    o.socketPath = socket();
    o.edition = brand::Release();
    return o;
  }
  testsupport::TempDir dir_;
};

TEST_F(Scripted, OldProtocolsAreNotUsable) {
  struct Case {
    int proto;
    bool compatible;
    const char* adapter;   // what the service names
    std::string expected;  // the adapter the client goes by
  };
  const brand::Passport p = brand::Release();
  // Protocol 2 is answered but not compatible; 3 is the lowest compatible one here. The adapter
  // named by the service counts only if the client knows it: with protocol 3 and "eth0" the client
  // stays with the legacy name, while "tarnwick1" with protocol 9 is taken over.
  const Case cases[] = {
      {2, false, "", p.TunAdapterLegacy},      {3, true, "", p.TunAdapterLegacy},
      {3, true, "eth0", p.TunAdapterLegacy},   {8, true, "", p.TunAdapter},
      {9, true, "tarnwick1", p.TunAdapterAlt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proto);
    std::filesystem::remove(socket());
    ScriptedServer server(socket(), [&](const Request&, const Context&) {
      Response r = answer(c.proto);
      r.adapter = c.adapter;
      return r;
    });
    auto unit = std::make_shared<FakeManager>();
    ClientOptions o = options();
    o.manager = unit;
    Client client(o);
    // Has to come before Status(): the first answer may change the name, as it does in the
    // protocol 2 and 3 cases.
    EXPECT_EQ(client.TunAdapter(), p.TunAdapter);  // nothing heard yet
    const GuardStatus st = client.Status();
    EXPECT_TRUE(st.answered);
    EXPECT_EQ(st.compatible, c.compatible);
    EXPECT_EQ(client.Available(), c.compatible);
    int told = 0;
    EXPECT_EQ(client.Ready(Context::background(), [&] { ++told; }), c.compatible);
    EXPECT_EQ(told, 0);
    EXPECT_EQ(unit->asked, 0);
    EXPECT_EQ(client.TunAdapter(), c.expected);
  }
}

TEST_F(Scripted, UpdateBlockFollowsTheProtocol) {
  {
    ScriptedServer old(socket(), speaks(8));
    // The local variable hides the fixture's method within its own initialiser, hence this->.
    Client client = this->client();
    // No token and no error together mean that the service is too old for the block, which the
    // caller need not treat as a failure.
    const UpdateBlockGrant g = client.BeginUpdateBlock("/usr/bin/true", false);
    EXPECT_TRUE(g.token.empty());
    EXPECT_FALSE(g.error);
    EXPECT_EQ(old.lines().size(), 1u);  // the ping alone
    // An unreachable service after a protocol 8 answer is no error either.
  }
  std::filesystem::remove(socket());
  ClientOptions o = options();
  o.allowLan = true;
  // Declared outside the next block so that it outlives the server. It remembers the protocol 9
  // answer, and this is what turns the last begin, with nobody listening, into an error instead of
  // a quiet empty grant.
  Client client(o);
  {
    ScriptedServer server(socket(), speaks(9));
    const UpdateBlockGrant g = client.BeginUpdateBlock("/usr/bin/true", true);
    ASSERT_FALSE(g.error) << g.error->text();
    // 26 characters from an alphabet of 32 carry 5 bits each, 130 bits in all.
    ASSERT_EQ(g.token.size(), 26u);
    EXPECT_EQ(g.token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
    const auto lines = server.lines();
    ASSERT_EQ(lines.size(), 2u);
    const Request begin = *guardsvc::DecodeRequest(lines[1]);
    EXPECT_EQ(begin.op, "update-block-begin");
    EXPECT_EQ(begin.updateToken, g.token);
    // The client adds its own executable after the path it was given, so both programs are named
    // in the block. The /proc link is resolved here because the request carries the real path.
    EXPECT_EQ(begin.apps,
              (std::vector<std::string>{"/usr/bin/true",
                                        std::filesystem::canonical("/proc/self/exe").string()}));
    // allowLan comes from the client's options, tun from the second argument of the call.
    EXPECT_TRUE(begin.allowLan && begin.tun);
    EXPECT_NE(server.connectionOf()[lines[0]], server.connectionOf()[lines[1]]);
    EXPECT_TRUE(client.EndUpdateBlock(g.token).ok());
    EXPECT_EQ(guardsvc::DecodeRequest(server.lines()[2])->op, "update-block-end");
    EXPECT_TRUE(client.EndUpdateBlock("").ok());
    EXPECT_EQ(server.lines().size(), 3u);
  }
  // Gone after a protocol 9 answer: the caller must hear of it.
  const UpdateBlockGrant g = client.BeginUpdateBlock("/usr/bin/true", false);
  EXPECT_TRUE(g.token.empty());
  EXPECT_TRUE(g.error);
}

TEST_F(Scripted, ARefusedBeginGivesNoToken) {
  ScriptedServer server(socket(), [](const Request& r, const Context&) {
    if (r.op != "update-block-begin") return std::optional(answer(9));
    Response no = answer(9, false);
    no.error = "блокировка при обновлении уже включена";
    return std::optional(no);
  });
  Client client = this->client();
  const UpdateBlockGrant g = client.BeginUpdateBlock("/usr/bin/true", false);
  EXPECT_TRUE(g.token.empty());
  ASSERT_TRUE(g.error);
  // The service's own text reaches the caller unchanged, with no prefix.
  EXPECT_EQ(g.error->text(), "блокировка при обновлении уже включена");
}

// Holds every tun-start until the test lets it go (or the connection is closed).
class HeldStart {
 public:
  ScriptedServer::Script script() {
    // The return type is spelled out because the returns differ, a Response and nullopt, and the
    // lambda could not deduce one type from them. The script keeps a pointer to this object, which
    // must therefore outlive the server.
    return [this](const Request& r, const Context& ctx) -> std::optional<Response> {
      if (r.op != "tun-start") return answer(9);
      started.trySend(true);
      // Passing the context lets the server's destructor end this wait. The cancellation test
      // never releases the start, and would otherwise hang in the destructor.
      if (!release.receive(ctx)) return std::nullopt;
      return answer(9);
    };
  }
  Channel<bool> started{1};
  Channel<bool> release{1};
};

TEST_F(Scripted, StatusDoesNotWaitBehindAPendingTunnelStart) {
  HeldStart held;
  ScriptedServer server(socket(), held.script());
  Client client = this->client();
  std::promise<tw::Status> result;
  std::thread start([&] { result.set_value(client.StartTun(Context::background(), "{}", 1080)); });
  // Waits until the server holds the tun-start. Without this the status call could finish before
  // the start was sent and prove nothing.
  ASSERT_TRUE(held.started.receive());
  const auto before = Clock::now();
  const GuardStatus st = client.Status();
  EXPECT_TRUE(st.answered);
  // The start is still held at this point, as the release comes only below, so the status was
  // answered while it was pending.
  EXPECT_LT(Clock::now() - before, 5s);
  held.release.send(true);
  start.join();
  EXPECT_TRUE(result.get_future().get().ok());
  // The start carried a fresh Base64 key of 32 bytes, and a second start another one.
  const Request first = *guardsvc::DecodeRequest(server.lines()[0]);
  EXPECT_EQ(first.port, 1080);
  // A key that is not valid Base64 becomes an empty string and fails on its size.
  EXPECT_EQ(base64::decode(first.logKey).value_or("").size(), guardsvc::kLogKeySize);
}

TEST_F(Scripted, ACancelledTunnelStartClosesItsConnection) {
  HeldStart held;
  ScriptedServer server(socket(), held.script());
  Client client = this->client();
  const Context ctx = Context::background().withCancel();
  std::promise<tw::Status> result;
  std::thread start([&] { result.set_value(client.StartTun(ctx, "{}", 0)); });
  ASSERT_TRUE(held.started.receive());
  ctx.cancel();
  start.join();
  const tw::Status st = result.get_future().get();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(kCancelledCode));
  // The next command opens a new connection.
  EXPECT_TRUE(client.StopTun().ok());
  // One connection for the cancelled start and one for the stop.
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(Scripted, DropsMidExchange) {
  ScriptedServer server(socket(), [](const Request& r, const Context&) -> std::optional<Response> {
    if (r.op == "ping") return answer(9);
    return std::nullopt;  // everything else: the connection is dropped unanswered
  });
  Client client = this->client();
  // For Disable and StopTun a dropped connection counts as success, but Enable must report it,
  // since its caller relies on the rules being in place.
  EXPECT_TRUE(client.Disable().ok());
  EXPECT_TRUE(client.StopTun().ok());
  const tw::Status en = client.Enable({"/usr/bin/true"}, false);
  ASSERT_FALSE(en.ok());
  EXPECT_FALSE(en.error().text().empty());
  EXPECT_TRUE(client.Status().answered);
  EXPECT_EQ(server.connections(), 4);  // each drop made the next command reconnect
}

TEST_F(Scripted, DisableLetsTheConnectionGoOnlyWithoutATunnel) {
  bool tun = true;
  ScriptedServer server(socket(), [&](const Request& r, const Context&) {
    // The answer takes the value of tun before a stop clears it, so the answer to tun-stop still
    // reports a tunnel. The first Disable and the stop thus keep connection 1. The second Disable
    // travels over it too, hears that there is no tunnel and lets it go, so the third has to open
    // connection 2.
    Response a = answer(9);
    a.tun = tun;
    if (r.op == "tun-stop") tun = false;
    return std::optional(a);
  });
  Client client = this->client();
  ASSERT_TRUE(client.Disable().ok());
  ASSERT_TRUE(client.StopTun().ok());
  ASSERT_TRUE(client.Disable().ok());
  EXPECT_EQ(server.connections(), 1);
  ASSERT_TRUE(client.Disable().ok());
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(Scripted, TunLogKeepsItsConnectionAndOpensDestinations) {
  std::string key;
  ScriptedServer server(socket(), [&](const Request& r, const Context&) {
    Response a = answer(9);
    // StartTun returns only after this answer, so the key is set before the first tun-log needs
    // it.
    if (r.op == "tun-start") key = *base64::decode(r.logKey);
    if (r.op == "tun-log") {
      // The destination is sealed with the key the client itself sent. The plain text expected
      // below shows that the client kept that key and opened the destination with it.
      auto cipher = guardsvc::LogCipher::Make(key);
      a.lines = {"detour [direct] for [" + guardsvc::SealDest(cipher.get(), "tcp:example.org:443") +
                 "]"};
      // Cursor 0 gives 1, and 1 gives 2, so the second call shows that the client passed on the
      // cursor it was handed.
      a.cursor = r.cursor + 1;
    }
    return std::optional(a);
  });
  Client client = this->client();
  ASSERT_TRUE(client.StartTun(Context::background(), "{}", 0).ok());
  auto a = client.TunLog(0);
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->lines, std::vector<std::string>{"detour [direct] for [tcp:example.org:443]"});
  EXPECT_EQ(a->cursor, 1);
  auto b = client.TunLog(a->cursor);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->cursor, 2);
  const auto lines = server.lines();
  // A cursor of 0 is left out of the request line altogether.
  EXPECT_EQ(lines[1].find("cursor"), std::string::npos);
  EXPECT_EQ(guardsvc::DecodeRequest(lines[2])->cursor, 1);
  // Both log requests share one connection, which is not the one that carried the start.
  EXPECT_EQ(server.connectionOf()[lines[1]], server.connectionOf()[lines[2]]);
  EXPECT_NE(server.connectionOf()[lines[0]], server.connectionOf()[lines[1]]);
}

TEST_F(Scripted, WatchGivesOneValueOnlyForADeath) {
  struct Case {
    const char* name;
    std::optional<Response> answer;
    std::optional<std::string> value;
  };
  Response died = answer(9);
  died.died = true;
  died.reason = "ядро завершилось с кодом 2";
  // A death gives the service's reason, an ordinary stop gives nothing, and a lost connection
  // gives a text of the client's own, as no answer came to take one from.
  const Case cases[] = {
      {"died", died, "ядро завершилось с кодом 2"},
      {"stopped", answer(9), std::nullopt},
      {"dropped", std::nullopt, "служба-помощник перестала отвечать"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(socket());
    ScriptedServer server(socket(), [&](const Request&, const Context&) { return c.answer; });
    Client client = this->client();
    auto notices = client.WatchTun(Context::background());
    EXPECT_EQ(notices->receive(), c.value);
    // After the one value, if there was any, the channel is closed and yields nothing more.
    EXPECT_EQ(notices->receive(), std::nullopt);
    EXPECT_TRUE(notices->closed());
  }
}

TEST_F(Scripted, WatchEndsQuietlyWithItsContextOrWithoutAService) {
  Client client = this->client();
  auto none = client.WatchTun(Context::background());
  // Checked without waiting: with no service to reach, the channel is already closed when WatchTun
  // returns.
  EXPECT_TRUE(none->closed());
  EXPECT_EQ(none->tryReceive(), std::nullopt);

  ScriptedServer server(socket(), [](const Request&, const Context& ctx) {
    // The sleep takes the context so that the server's destructor can cut it short instead of
    // waiting out the hour.
    ctx.sleep(std::chrono::hours(1));  // the tunnel core never exits
    return std::optional(answer(9));
  });
  const Context ctx = Context::background().withCancel();
  auto notices = client.WatchTun(ctx);
  ctx.cancel();
  EXPECT_EQ(notices->receive(), std::nullopt);
  EXPECT_TRUE(notices->closed());
}

TEST_F(Scripted, RepairWrapsOnlyItsOwnTransportErrors) {
  auto missing = client().Repair();
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 matches only at the start, so this checks a prefix and leaves the
  // system's part of the message open.
  EXPECT_EQ(missing.error().text().rfind("помощник Windows не отвечает: ", 0), 0u);
  {
    ScriptedServer server(socket(), [](const Request& r, const Context&) {
      Response a = answer(9);
      // Far more than one socket read is likely to return, so the client has to collect the answer
      // up to the end of its line.
      a.log = std::string(200000, 'x');
      EXPECT_FALSE(r.dry);
      return std::optional(a);
    });
    auto report = client().Repair();
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->size(), 200000u);
  }
  std::filesystem::remove(socket());
  ScriptedServer drops(socket(), [](const Request&, const Context&) { return std::nullopt; });
  auto dropped = client().Repair();
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().text().rfind("помощник Windows оборвал связь во время ремонта: ", 0),
            0u);
}

TEST_F(Scripted, ProbeReadsTheOtherEdition) {
  // Probe needs only the socket path, no Client; without a server it reports that nobody answered.
  EXPECT_FALSE(Client::Probe(socket()).answered);
  ScriptedServer server(socket(), [](const Request&, const Context&) {
    Response a = answer(9);
    a.active = true;
    a.tun = true;
    return std::optional(a);
  });
  const ProbeResult p = Client::Probe(socket());
  EXPECT_TRUE(p.answered && p.holds && p.tun);
}

// A socket served by a process that gave up root: the client must not write a byte to it.
TEST_F(Scripted, AServerThatIsNotRootGetsNothing) {
  constexpr uid_t kStranger = 54323;
  ::chmod(dir_.path().c_str(), 0777);  // the stranger makes its socket there
  // One pipe tells the parent that the stranger is listening, the other brings back whether it
  // received any bytes.
  UniqueFd readyR, readyW, gotR, gotW;
  ASSERT_TRUE(makePipe(readyR, readyW) && makePipe(gotR, gotW));
  // The child leaves through _exit, so the destructors and exit handlers it copied from the test
  // program do not run there.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the user id is given up, the process may no longer change its
    // group. Both calls need root, and without it the child exits with 3 and the read of the ready
    // pipe fails.
    if (::setresgid(kStranger, kStranger, kStranger) != 0 ||
        ::setresuid(kStranger, kStranger, kStranger) != 0)
      ::_exit(3);
    UniqueFd listener = listenOn(socket());
    if (!listener) ::_exit(4);
    (void)!::write(readyW.get(), "r", 1);
    // The child reads until the client closes the connection. A client that closes without writing
    // leaves the total at 0, and the verdict is 'n'.
    UniqueFd conn(::accept(listener.get(), nullptr, nullptr));
    char buf[64];
    ssize_t total = 0, n = 0;
    while ((n = ::read(conn.get(), buf, sizeof buf)) > 0) total += n;
    const char got = total > 0 ? 'y' : 'n';
    (void)!::write(gotW.get(), &got, 1);
    ::_exit(0);
  }
  // The parent drops its copies of the write ends. Otherwise a child that exits early would leave
  // the reads below waiting for ever instead of returning 0.
  readyW.reset();
  gotW.reset();
  char c = 0;
  ASSERT_EQ(::read(readyR.get(), &c, 1), 1) << "the stranger's server did not start";
  Client client = this->client();
  const tw::Status st = client.Enable({"/usr/bin/true"}, false);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("uid 54323"), std::string::npos) << st.error().text();
  ASSERT_EQ(::read(gotR.get(), &c, 1), 1);
  EXPECT_EQ(c, 'n');
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Scripted, SelfUpdateWaitsForTheNewVersion) {
  // Atomic because each connection is served by its own task, and a poll may read it on another
  // one than the update that set it.
  std::atomic<bool> updated{false};
  ScriptedServer server(socket(), [&](const Request& r, const Context&) {
    Response a = answer(9);
    if (r.op == "update") {
      if (r.sig != "подпись") {
        a.ok = false;
        a.error = "файл обновления службы не принят";
      } else {
        updated = true;
      }
    }
    // Applies to the answer to the accepted update and to each answer after it, so the client's
    // wait for 2.0.0 can end. The refused update leaves the version at 0.9.0.
    if (updated) a.version = "2.0.0";
    return std::optional(a);
  });
  Client client = this->client();
  const tw::Status refused = client.SelfUpdate("/usr/bin/true", "2.0.0", "чужая");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "файл обновления службы не принят");
  ASSERT_TRUE(client.SelfUpdate("/usr/bin/true", "2.0.0", "подпись").ok());
  EXPECT_EQ(client.Info().version, "2.0.0");
  const Request sent = *guardsvc::DecodeRequest(server.lines()[1]);
  EXPECT_EQ(sent.path, "/usr/bin/true");
  EXPECT_EQ(sent.version, "2.0.0");
  // Each update closed the command connection, and each poll used one of its own.
  EXPECT_EQ(server.connections(), int(server.lines().size()));
}

}  // namespace
}  // namespace tw::guardclient::test
