#include "util/http.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/support.h"

namespace tw::http {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpStandIn;
using testsupport::RawServer;
using testsupport::Socks5Server;

Options opts(int timeoutMs = 3000, int socks = 0) {
  Options o;
  o.timeout = std::chrono::milliseconds(timeoutMs);
  o.socksPort = socks;
  return o;
}

std::string readHead(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head.push_back(c);
  return head;
}

void sendAll(int fd, std::string_view s) {
  (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
}

// Answers "ok" to every request of a connection, keeping it open.
void keepAliveHandler(int fd) {
  while (!readHead(fd).empty()) sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

TEST(HttpClient, DirectRequestWithHeadersAndBody) {
  HttpStandIn srv([](httplib::Server& s) {
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Seen", req.get_header_value("X-Token"));
      res.set_content("got:" + req.body, "text/plain");
    });
  });
  Client c(opts());
  Request r;
  r.method = "POST";
  r.url = srv.url("/echo");
  r.headers = {{"X-Token", "abc"}};
  r.body = "payload";
  auto resp = c.send(Context::background(), r);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "got:payload");
  EXPECT_EQ(resp->header("x-seen"), "abc");
}

TEST(HttpClient, RedirectsAreResultsUnlessAsked) {
  HttpStandIn srv([](httplib::Server& s) {
    s.Get("/from",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/to", 301); });
    s.Get("/to", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("there", "text/plain");
    });
  });
  auto plain = Client(opts()).get(Context::background(), srv.url("/from"));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->status, 301);
  EXPECT_EQ(plain->header("Location"), "/to");

  Options follow = opts();
  follow.followRedirects = true;
  auto followed = Client(follow).get(Context::background(), srv.url("/from"));
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "there");
}

TEST(HttpClient, ThroughSocksTheProxyResolvesTheName) {
  HttpStandIn srv([](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("via", "text/plain");
    });
  });
  Socks5Server socks;
  Client c(opts(3000, socks.port()));
  auto resp = c.get(Context::background(), "http://localhost:" + std::to_string(srv.port()) + "/");
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->body, "via");
  ASSERT_EQ(socks.targets().size(), 1u);
  EXPECT_EQ(socks.targets()[0], "localhost:" + std::to_string(srv.port()));
}

struct FailCase {
  const char* name;
  std::function<void(int)> server;  // null: nothing listens
  Socks5Server::Mode socks;
  bool viaSocks;
  bool https;
  const char* code;
  const char* words;
};

TEST(HttpClient, TransportFailuresCarryTheirWords) {
  const std::vector<FailCase> cases = {
      {"refused", nullptr, Socks5Server::Mode::Relay, false, false, kRefusedCode,
       "connection refused"},
      {"silent",
       [](int fd) {
         readHead(fd);
         std::this_thread::sleep_for(2s);
       },
       Socks5Server::Mode::Relay, false, false, kTimeoutCode, "timeout"},
      {"closed", [](int fd) { readHead(fd); }, Socks5Server::Mode::Relay, false, false, kEofCode,
       "EOF"},
      {"reset",
       [](int fd) {
         readHead(fd);
         linger l{1, 0};
         setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
       },
       Socks5Server::Mode::Relay, false, false, kResetCode, "reset"},
      {"cut body",
       [](int fd) {
         readHead(fd);
         sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
       },
       Socks5Server::Mode::Relay, false, false, kEofCode, "EOF"},
      {"tls to plain",
       [](int fd) {
         char hello[512];
         (void)!::read(fd, hello, sizeof hello);
         sendAll(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
       },
       Socks5Server::Mode::Relay, false, true, kTlsCode, "tls: "},
      {"socks refuses", [](int fd) { readHead(fd); }, Socks5Server::Mode::RefuseConnect, true,
       false, kRefusedCode, "socks connect: connection refused"},
      {"socks fails", [](int fd) { readHead(fd); }, Socks5Server::Mode::GeneralFailure, true, false,
       kSocksCode, "socks"},
      {"socks closes", [](int fd) { readHead(fd); }, Socks5Server::Mode::CloseAtRequest, true,
       false, kEofCode, "EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::unique_ptr<RawServer> srv;
    int port = testsupport::FreeLoopbackPort();
    if (tc.server) {
      srv = std::make_unique<RawServer>(tc.server);
      port = srv->port();
    }
    std::unique_ptr<Socks5Server> socks;
    if (tc.viaSocks) socks = std::make_unique<Socks5Server>(tc.socks);
    Client c(opts(500, socks ? socks->port() : 0));
    std::string url = std::string(tc.https ? "https" : "http") +
                      "://127.0.0.1:" + std::to_string(port) + "/p?token=secret";
    auto resp = c.get(Context::background(), url);
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(resp.error().is(tc.code)) << resp.error().text() << " / " << resp.error().code();
    EXPECT_NE(resp.error().text().find(tc.words), std::string::npos) << resp.error().text();
    EXPECT_EQ(resp.error().text().find("secret"), std::string::npos)
        << "the address's query leaked";
  }
}

TEST(HttpClient, SocksPortClosedIsRefused) {
  Client c(opts(1000, testsupport::FreeLoopbackPort()));
  auto resp = c.get(Context::background(), "http://127.0.0.1:1/");
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().is(kRefusedCode)) << resp.error().text();
}

TEST(HttpClient, NoSuchHostInsideAnEmptyNamespace) {
  TW_REQUIRE_ROOT();
  auto ns = testsupport::NetNamespace::Create();
  ASSERT_TRUE(ns.ok()) << ns.error().text();
  Result<Response> resp = Error("не выполнен");
  auto st = (*ns)->run(
      [&] { resp = Client(opts(3000)).get(Context::background(), "http://name.invalid/"); });
  ASSERT_TRUE(st.ok()) << st.error().text();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().is(kNoHostCode)) << resp.error().text();
  EXPECT_NE(resp.error().text().find("no such host"), std::string::npos);
}

TEST(HttpClient, ContextEndsARequestAtOnce) {
  RawServer silent([](int fd) {
    readHead(fd);
    std::this_thread::sleep_for(3s);
  });
  Client c(opts(30000));
  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto started = Clock::now();
  auto resp = c.get(ctx, "http://127.0.0.1:" + std::to_string(silent.port()) + "/");
  canceller.join();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().is(kCancelledCode)) << resp.error().text();
  EXPECT_LT(Clock::now() - started, 2s);  // far below the 30 s time-out

  auto dl = c.get(Context::background().withTimeout(200ms),
                  "http://127.0.0.1:" + std::to_string(silent.port()) + "/");
  ASSERT_FALSE(dl.ok());
  EXPECT_TRUE(dl.error().is(kDeadlineCode)) << dl.error().text();
}

TEST(HttpClient, KeepAliveReusesTheConnectionOnlyWhenAsked) {
  for (bool keep : {false, true}) {
    RawServer srv(keepAliveHandler);
    Options o = opts();
    o.keepAlive = keep;
    Client c(o);
    const std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/";
    for (int i = 0; i < 3; ++i) {
      auto resp = c.get(Context::background(), url);
      ASSERT_TRUE(resp.ok()) << resp.error().text();
      EXPECT_EQ(resp->body, "ok");
    }
    EXPECT_EQ(srv.connections(), keep ? 1 : 3);
    if (keep) {
      c.closeIdle();
      ASSERT_TRUE(c.get(Context::background(), url).ok());
      EXPECT_EQ(srv.connections(), 2);
    }
  }
}

TEST(HttpClient, OneKeepAliveClientServesThreadsWhileItsCacheIsDropped) {
  HttpStandIn srv([](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
  });
  Options o = opts();
  o.keepAlive = true;
  Client c(o);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i)
        if (auto r = c.get(Context::background(), srv.url("/")); r.ok() && r->body == "ok") ++good;
    });
  for (int i = 0; i < 20; ++i) {
    c.closeIdle();
    std::this_thread::sleep_for(2ms);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 100);
}

TEST(HttpClient, BodyLimitsSinksAndPartialBodies) {
  HttpStandIn srv([](httplib::Server& s) {
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(200000, 'a'), "application/octet-stream");
    });
  });
  Client c(opts());
  Request limited;
  limited.url = srv.url("/big");
  limited.maxBody = 65536;
  auto r1 = c.send(Context::background(), limited);
  ASSERT_TRUE(r1.ok()) << r1.error().text();
  EXPECT_EQ(r1->body.size(), 65536u);

  Request sunk;
  sunk.url = srv.url("/big");
  size_t seen = 0;
  int heads = 0;
  sunk.onHead = [&](const Response& r) {
    ++heads;
    return r.status == 200;
  };
  sunk.onBody = [&](std::string_view piece) {
    seen += piece.size();
    return seen < 100000;
  };
  auto r2 = c.send(Context::background(), sunk);
  ASSERT_TRUE(r2.ok()) << r2.error().text();
  EXPECT_EQ(heads, 1);
  EXPECT_GE(seen, 100000u);
  EXPECT_LT(seen, 200000u);
  EXPECT_TRUE(r2->body.empty());

  RawServer cut([](int fd) {
    readHead(fd);
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
  });
  Request partial;
  partial.url = "http://127.0.0.1:" + std::to_string(cut.port()) + "/";
  partial.partialBody = true;
  auto r3 = c.send(Context::background(), partial);
  ASSERT_TRUE(r3.ok()) << r3.error().text();
  EXPECT_EQ(r3->body, "only this");
  ASSERT_TRUE(r3->bodyError.has_value());
  EXPECT_TRUE(r3->bodyError->is(kEofCode)) << r3->bodyError->text();
}

TEST(HttpClient, WholeTimeoutCanBeLeftToTheContext) {
  // The head comes at once, the body trickles for about a second.
  auto trickle = [](int fd) {
    readHead(fd);
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(100ms);
      sendAll(fd, "x");
    }
  };
  RawServer srv(trickle);
  Client c(opts(400));
  Request r;
  r.url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/";
  auto whole = c.send(Context::background(), r);
  ASSERT_FALSE(whole.ok());
  EXPECT_TRUE(whole.error().is(kTimeoutCode)) << whole.error().text();

  r.wholeTimeout = false;
  auto open = c.send(Context::background().withTimeout(5s), r);
  ASSERT_TRUE(open.ok()) << open.error().text();
  EXPECT_EQ(open->body, "xxxxxxxxxx");
}

TEST(HttpClient, HeadRequestAndOrigin) {
  HttpStandIn srv([](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("body", "text/plain");
    });
  });
  Request r;
  r.method = "HEAD";
  r.url = srv.url("/");
  auto resp = Client(opts()).send(Context::background(), r);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(resp->body.empty());
  EXPECT_EQ(origin("https://user:pw@host.example:8443/sub/abc?x=1"), "https://host.example:8443");
}

}  // namespace
}  // namespace tw::http
