/*
 * Drives the HTTP client against servers inside the test process and checks status, body, and the
 * code and words of failures. HttpStandIn gives ordinary answers; RawServer hands a handler the
 * bare socket where the exact bytes, or their absence, matter; Socks5Server and DeadPort play the
 * proxy or refuse the connection. A raw handler reads the request first and then answers, and when
 * it returns the client sees the connection end. Handlers run beside the test body, so counts
 * shared with them are atomic or come from the server object. Clients are built from opts(), with
 * the option under test changed.
 */
#include "util/http.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <thread>

#include "support/netio.h"
#include "support/support.h"
#include "util/channel.h"
#include "util/gzip.h"
#include "util/text.h"

namespace tw::http {
namespace {

using namespace std::chrono_literals;
using testsupport::DeadPort;
using testsupport::HttpStandIn;
using testsupport::RawServer;
using testsupport::ScopedEnv;
using testsupport::Socks5Server;

// timeoutMs bounds the whole request unless wholeTimeout is off; socks is the local SOCKS5 port,
// and 0 means a direct connection.
Options opts(int timeoutMs = 3000, int socks = 0) {
  Options o;
  o.timeout = std::chrono::milliseconds(timeoutMs);
  o.socksPort = socks;
  return o;
}

// Reads one byte at a time so that nothing past the blank line is taken from the socket. If the
// client closes early it returns what came, and an empty string means no further request, which
// ends keepAliveHandler's loop.
std::string readHead(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head.push_back(c);
  return head;
}

bool sendAll(int fd, std::string_view s) {
  // MSG_NOSIGNAL turns a vanished client into a false result; without it SIGPIPE could kill the
  // test process. A short send counts as failure too.
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Holds the connection until the client closes it: a server that never answers.
void awaitClose(int fd) {
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// Reads one whole TLS record (a ClientHello), so that closing afterwards is a clean close and
// not a reset for unread data.
void readTlsRecord(int fd) {
  unsigned char head[5];
  if (!testsupport::readFull(fd, head, sizeof head)) return;
  // Bytes 3 and 4 of the record header hold the length, high byte first: 0x02 and 0x00 give 512.
  std::string rest(size_t(head[3]) << 8 | head[4], '\0');
  (void)testsupport::readFull(fd, rest.data(), rest.size());
}

std::string rawUrl(int port, std::string_view path = "/") {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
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
  // Asked in lower case though sent as X-Seen: the lookup ignores case.
  EXPECT_EQ(resp->header("x-seen"), "abc");
}

TEST(HttpClient, RedirectsAreResultsUnlessAsked) {
  HttpStandIn srv([](httplib::Server& s) {
    s.Get("/from",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/to", 301); });
    s.Get("/to", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("there", "text/plain");
    });
    s.Post("/posted", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/to", 303);  // see the result with a GET
    });
    // Points at itself, so only the client's own cap on redirects can end it.
    s.Get("/loop",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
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

  Request post;
  post.method = "POST";
  post.url = srv.url("/posted");
  post.body = "form";
  auto seen = Client(follow).send(Context::background(), post);
  ASSERT_TRUE(seen.ok()) << seen.error().text();
  // /to is registered for GET only, so this body shows that the 303 turned the POST into a GET.
  EXPECT_EQ(seen->body, "there");

  auto loop = Client(follow).get(Context::background(), srv.url("/loop"));
  ASSERT_FALSE(loop.ok());
  EXPECT_NE(loop.error().text().find("too many redirects"), std::string::npos)
      << loop.error().text();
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

// One way for a request to fail, with the code and a part of the text it must produce. socks
// matters only when viaSocks is true.
struct FailCase {
  const char* name;
  std::function<void(int)> server;  // null: the port refuses connections
  Socks5Server::Mode socks;
  bool viaSocks;
  bool https;
  const char* code;
  const char* words;
};

// Each server acts at once, so only the silent one may use up the time-out: a short time-out
// for the others would turn a slow start on a loaded machine into a "timeout".
TEST(HttpClient, TransportFailuresCarryTheirWords) {
  // Reading the head before closing makes the close an orderly end; unread data would make it a
  // reset, which is a case of its own.
  auto closed = [](int fd) { readHead(fd); };
  const std::vector<FailCase> cases = {
      {"refused", nullptr, Socks5Server::Mode::Relay, false, false, kRefusedCode,
       "connection refused"},
      {"silent",
       [](int fd) {
         readHead(fd);
         awaitClose(fd);
       },
       Socks5Server::Mode::Relay, false, false, kTimeoutCode, "timeout"},
      {"closed", closed, Socks5Server::Mode::Relay, false, false, kEofCode, "EOF"},
      {"reset",
       [](int fd) {
         readHead(fd);
         // Lingering with a zero time makes close() drop the connection with an RST instead of a
         // FIN.
         linger l{1, 0};
         setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
       },
       Socks5Server::Mode::Relay, false, false, kResetCode, "reset"},
      {"cut body",
       [](int fd) {
         readHead(fd);
         // Promises 100 bytes and sends 5, so the end of the connection comes inside the body.
         sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
       },
       Socks5Server::Mode::Relay, false, false, kEofCode, "EOF"},
      {"tls to plain",
       [](int fd) {
         readTlsRecord(fd);
         sendAll(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
       },
       Socks5Server::Mode::Relay, false, true, kTlsCode, "tls: "},
      {"socks refuses", closed, Socks5Server::Mode::RefuseConnect, true, false, kRefusedCode,
       "socks connect: connection refused"},
      {"socks fails", closed, Socks5Server::Mode::GeneralFailure, true, false, kSocksCode, "socks"},
      {"socks closes", closed, Socks5Server::Mode::CloseAtRequest, true, false, kEofCode, "EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::unique_ptr<RawServer> srv;
    DeadPort dead;
    int port = dead.port();
    if (tc.server) {
      srv = std::make_unique<RawServer>(tc.server);
      port = srv->port();
    }
    std::unique_ptr<Socks5Server> socks;
    if (tc.viaSocks) socks = std::make_unique<Socks5Server>(tc.socks);
    // tc.code is a plain pointer; the string_view makes this compare texts, not addresses.
    const bool waits = std::string_view(tc.code) == kTimeoutCode;
    Client c(opts(waits ? 500 : 30000, socks ? socks->port() : 0));
    // The query carries a marker word so that the check below can show that error texts leave it
    // out.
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

// Proxy variables of the environment never change the route: a request for a SOCKS port that
// is dead fails instead of going direct, and a direct request goes direct.
TEST(HttpClient, TheEnvironmentChoosesNoProxy) {
  // Counts connections to the address the variables name; it must still be 0 after all the cases.
  std::atomic<int> proxied{0};
  RawServer envProxy([&](int fd) {
    ++proxied;
    readHead(fd);
  });
  const std::string envProxyUrl = "http://127.0.0.1:" + std::to_string(envProxy.port());
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    bool viaDeadSocks;
  } cases[] = {
      {"no_proxy names the host", {{"no_proxy", "127.0.0.1"}}, true},
      {"NO_PROXY is a star", {{"NO_PROXY", "*"}}, true},
      {"both", {{"no_proxy", "*"}, {"NO_PROXY", "127.0.0.1,localhost"}}, true},
      {"http_proxy",
       {{"http_proxy", envProxyUrl}, {"HTTPS_PROXY", envProxyUrl}, {"ALL_PROXY", envProxyUrl}},
       false},
      {"all_proxy",
       {{"all_proxy", "socks5h://127.0.0.1:" + std::to_string(envProxy.port())}},
       false},
  };
  HttpStandIn srv([](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("direct", "text/plain");
    });
  });
  DeadPort deadSocks;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Lives for one pass of the loop, so one case's variables are gone before the next begins.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : tc.env)
      env.push_back(std::make_unique<ScopedEnv>(name, value));
    // The server is shared by the cases, so a request that slipped through shows as a change from
    // this count.
    const int before = srv.requests();
    auto resp = Client(opts(5000, tc.viaDeadSocks ? deadSocks.port() : 0))
                    .get(Context::background(), srv.url("/"));
    if (tc.viaDeadSocks) {
      ASSERT_FALSE(resp.ok()) << "went direct past the dead SOCKS port";
      EXPECT_TRUE(resp.error().is(kRefusedCode)) << resp.error().text();
      EXPECT_EQ(srv.requests(), before);
    } else {
      ASSERT_TRUE(resp.ok()) << resp.error().text();
      EXPECT_EQ(resp->body, "direct");
    }
  }
  EXPECT_EQ(proxied.load(), 0);
}

TEST(HttpClient, SocksPortClosedIsRefused) {
  DeadPort dead;
  Client c(opts(1000, dead.port()));
  // The target's port plays no part: the connection to the SOCKS port fails first.
  auto resp = c.get(Context::background(), "http://127.0.0.1:1/");
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().is(kRefusedCode)) << resp.error().text();
}

TEST(HttpClient, NoSuchHostInsideAnEmptyNamespace) {
  TW_REQUIRE_ROOT();
  auto ns = testsupport::NetNamespace::Create();
  ASSERT_TRUE(ns.ok()) << ns.error().text();
  // Starts as an error of another kind, so the test fails if the lambda never runs.
  Result<Response> resp = Error("не выполнен");
  // The request runs inside the new namespace, which has no network to ask a name server through.
  auto st = (*ns)->run(
      [&] { resp = Client(opts(3000)).get(Context::background(), "http://name.invalid/"); });
  ASSERT_TRUE(st.ok()) << st.error().text();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().is(kNoHostCode)) << resp.error().text();
  EXPECT_NE(resp.error().text().find("no such host"), std::string::npos);
}

TEST(HttpClient, ContextEndsARequestAtOnce) {
  Channel<int> arrived(16);
  RawServer silent([&](int fd) {
    readHead(fd);
    arrived.trySend(1);
    awaitClose(fd);
  });
  Client c(opts(30000));
  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    arrived.receive();  // the request is in: the client now waits for the answer
    ctx.cancel();
  });
  auto started = Clock::now();
  auto resp = c.get(ctx, rawUrl(silent.port()));
  arrived.close();  // frees the canceller should the request have failed before arriving
  canceller.join();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().is(kCancelledCode)) << resp.error().text();
  EXPECT_LT(Clock::now() - started, 10s);  // far below the 30 s time-out

  // The 200 ms deadline is far below the client's 30 s, and ending by it has a code apart from
  // both cancelling and the client's time-out.
  auto dl = c.get(Context::background().withTimeout(200ms), rawUrl(silent.port()));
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
    // Three requests use one connection when it is kept and three when it is not.
    EXPECT_EQ(srv.connections(), keep ? 1 : 3);
    if (keep) {
      // Dropping the idle connection makes the next request open a second one.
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
  std::atomic<int> finished{0};  // requests ended, well or not
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (auto r = c.get(Context::background(), srv.url("/")); r.ok() && r->body == "ok") ++good;
        // Counted for failures too: the loop below waits for 4 * 25 = 100 ended requests and would
        // otherwise never leave.
        ++finished;
        finished.notify_all();
      }
    });
  // Drop the cache again each time a request has ended, while others are under way.
  for (int seen = finished; seen < 100; seen = finished) {
    c.closeIdle();
    // Returns at once if finished has already moved past seen, so a request ending between the
    // load and this call is not missed.
    finished.wait(seen);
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
  // maxBody cuts silently: 65536 of the 200000 bytes are kept and the result is a success.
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
    // Returning false stops the transfer, which still counts as a success. Pieces are counted
    // whole, so seen may pass 100000 but must stay below 200000, the full body.
    return seen < 100000;
  };
  auto r2 = c.send(Context::background(), sunk);
  ASSERT_TRUE(r2.ok()) << r2.error().text();
  EXPECT_EQ(heads, 1);
  EXPECT_GE(seen, 100000u);
  EXPECT_LT(seen, 200000u);
  // What goes to onBody is not gathered in body as well.
  EXPECT_TRUE(r2->body.empty());

  RawServer cut([](int fd) {
    readHead(fd);
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
  });
  Request partial;
  partial.url = "http://127.0.0.1:" + std::to_string(cut.port()) + "/";
  // Turns a broken body into a success that keeps the 9 bytes that came and puts the EOF in
  // bodyError.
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
  // 400 ms is less than the body's 10 * 100 ms, so the client's time-out strikes midway.
  Client c(opts(400));
  Request r;
  r.url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/";
  auto whole = c.send(Context::background(), r);
  ASSERT_FALSE(whole.ok());
  EXPECT_TRUE(whole.error().is(kTimeoutCode)) << whole.error().text();

  // Now the 400 ms no longer bounds the whole exchange; the context's 5 s does.
  r.wholeTimeout = false;
  auto open = c.send(Context::background().withTimeout(5s), r);
  ASSERT_TRUE(open.ok()) << open.error().text();
  EXPECT_EQ(open->body, "xxxxxxxxxx");

  // A client can leave it to the context for all its requests, as the geo download's does.
  Options o = opts(400);
  o.wholeTimeout = false;
  // Set back to true to show that the client's false is enough by itself.
  r.wholeTimeout = true;
  auto client = Client(o).send(Context::background().withTimeout(5s), r);
  ASSERT_TRUE(client.ok()) << client.error().text();
  EXPECT_EQ(client->body, "xxxxxxxxxx");
}

// Sends a body without a length, piece after piece, until `total` bytes are out or the client
// goes away; nothing a caller takes is that long.
std::function<void(int)> longBody(size_t total, std::string head) {
  return [total, head = std::move(head)](int fd) {
    readHead(fd);
    if (!sendAll(fd, head)) return;
    const std::string piece(1 << 16, 'b');
    // For 96 MiB this makes 1536 pieces of 64 KiB; a failed send ends it as soon as the client has
    // closed.
    for (size_t sent = 0; sent < total && sendAll(fd, piece); sent += piece.size()) {
    }
  };
}

TEST(HttpClient, EveryBodyHasALimit) {
  // With no Content-Length the client cannot know the size beforehand and has to count what it
  // receives.
  RawServer endless(longBody(size_t{96} << 20, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"));
  Client c(opts(30000));
  Request r;
  r.url = rawUrl(endless.port());
  auto whole = c.send(Context::background(), r);
  ASSERT_FALSE(whole.ok()) << "took " << whole->body.size() << " bytes";
  EXPECT_TRUE(whole.error().is(kTooLargeCode)) << whole.error().text();
  EXPECT_EQ(whole.error().text(), "запрос к " + origin(r.url) + ": тело ответа больше " +
                                      std::to_string(kDefaultBodyLimit) + " Б");

  r.bodyLimit = 100000;  // a caller's own limit, with what arrived kept
  r.partialBody = true;
  auto partial = c.send(Context::background(), r);
  ASSERT_TRUE(partial.ok()) << partial.error().text();
  EXPECT_EQ(partial->body.size(), 100000u);
  ASSERT_TRUE(partial->bodyError.has_value());
  EXPECT_TRUE(partial->bodyError->is(kTooLargeCode));

  // bodyLimit is still 100000 here; when both are equal the cut wins and bodyError stays empty.
  r.maxBody = 100000;  // a cut at the same size is no error
  auto cut = c.send(Context::background(), r);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->body.size(), 100000u);
  EXPECT_FALSE(cut->bodyError.has_value());
}

// A gzip stream of `mib` MiB of zeros, left without its end: one flushed MiB repeated, each
// copy independent of the ones before, so each costs about a kilobyte.
std::string gzipOfZeros(size_t mib) {
  z_stream z{};
  // 15 is the largest window, 32 KiB, and the added 16 asks zlib for a gzip wrapper instead of its
  // own.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string zeros(1 << 20, '\0');
  auto flushed = [&] {
    std::string out(1 << 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // A full flush ends on a byte boundary and forgets the earlier data, so the output can be
    // repeated and still decodes. The 64 KiB buffer holds the whole packed MiB, so one call
    // suffices.
    EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  std::string stream = flushed();  // the gzip header and the first MiB
  const std::string again = flushed();
  // Z_FINISH is never given, so the stream has no trailer and a decoder keeps expecting more.
  deflateEnd(&z);
  stream.reserve(stream.size() + again.size() * mib);
  for (size_t i = 1; i < mib; ++i) stream += again;
  return stream;
}

// Twice packed: 64 GiB of zeros in about 70 KB on the wire. Decompression alone, with no
// waiting for the network, must still end at the limit and at the time-out.
TEST(HttpClient, DecompressionEndsAtTheLimitAndTheTimeout) {
  // 64 << 10 is 65536 MiB, or 64 GiB; the inner stream alone is about 64 MiB, which the second
  // packing shrinks again.
  const std::string bomb = gzip::compress(gzipOfZeros(size_t{64} << 10), 9);
  ASSERT_LT(bomb.size(), 200000u);
  RawServer srv([&](int fd) {
    readHead(fd);
    if (sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip, gzip\r\nConnection: close\r\n\r\n"))
      sendAll(fd, bomb);
    // Keeps the connection open, so the end has to come from the client's own limits and not from
    // an EOF.
    awaitClose(fd);
  });
  Request r;
  r.url = rawUrl(srv.port());
  r.bodyLimit = 1 << 20;
  auto limited = Client(opts(30000)).send(Context::background(), r);
  ASSERT_FALSE(limited.ok());
  EXPECT_TRUE(limited.error().is(kTooLargeCode)) << limited.error().text();

  size_t unpacked = 0;
  r.bodyLimit = static_cast<size_t>(-1);  // bounded by its time only
  r.onBody = [&](std::string_view piece) {
    unpacked += piece.size();
    return true;
  };
  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "the client's time-out" : "the context's deadline");
    // The same 500 ms is given either way: as the client's time-out when true, as the context's
    // deadline when false, each with its own code.
    r.wholeTimeout = whole;
    auto started = Clock::now();
    auto timed = Client(opts(500)).send(
        whole ? Context::background() : Context::background().withTimeout(500ms), r);
    ASSERT_FALSE(timed.ok()) << unpacked << " bytes unpacked";
    EXPECT_TRUE(timed.error().is(whole ? kTimeoutCode : kDeadlineCode)) << timed.error().text();
    EXPECT_LT(Clock::now() - started, 10s) << unpacked << " bytes unpacked";
  }
}

// The caller's headers (a device id) reach the first origin only; a redirect that keeps scheme,
// host and port keeps them, one to another port or host name leaves them behind.
TEST(HttpClient, RedirectsCarryTheHeadersOnlyToTheSameOrigin) {
  auto echo = [](httplib::Server& s) {
    s.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      // Both headers are echoed with a bar between, so a bar at the start means that X-Hwid did
      // not arrive.
      res.set_content(req.get_header_value("X-Hwid") + "|" + req.get_header_value("User-Agent"),
                      "text/plain");
    });
  };
  // Declared before first, whose /port handler refers to it, so that it is destroyed after it.
  HttpStandIn other(echo);
  HttpStandIn first([&](httplib::Server& s) {
    echo(s);
    s.Get("/same",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 302); });
    s.Get("/port", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(other.url("/echo"), 301);
    });
    s.Get("/name", [](const httplib::Request& req, httplib::Response& res) {
      // The same server and port under another host name: origins are compared by the name, not by
      // the address it leads to.
      res.set_redirect("http://localhost:" + std::to_string(req.local_port) + "/echo", 307);
    });
  });
  Options o = opts();
  o.followRedirects = true;
  Client c(o);
  const Headers headers = {{"X-Hwid", "device-1"}, {"User-Agent", "Happ/4.0.1"}};
  struct Case {
    const char* path;
    const char* seen;
  } cases[] = {
      {"/same", "device-1|Happ/4.0.1"},
      {"/port", "|Happ/4.0.1"},
      {"/name", "|Happ/4.0.1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto resp = c.get(Context::background(), first.url(tc.path), headers);
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    // User-Agent arrives in all three cases; only X-Hwid is dropped when the origin changes.
    EXPECT_EQ(resp->body, tc.seen);
  }
}

// The reason phrase is the server's own; a status line without one falls back to the standard
// phrase, and a code without a standard phrase stands alone.
TEST(HttpClient, TheStatusLineKeepsItsReasonPhrase) {
  struct Case {
    // reason is what the server sent, possibly empty; statusLine is what the client shows, with
    // the fallback applied.
    std::string line;
    std::string reason, statusLine;
  } cases[] = {
      {"HTTP/1.1 503 Slow Down Please", "Slow Down Please", "503 Slow Down Please"},
      {"HTTP/1.1 503 ", "", "503 Service Unavailable"},
      {"HTTP/1.1 403", "", "403 Forbidden"},
      {"HTTP/1.0 299 ", "", "299"},
  };
  for (const Case& c : cases) {
    RawServer srv([&](int fd) {
      readHead(fd);
      // The line's ending is added here, so the rows can differ in a bare trailing space.
      sendAll(fd, c.line + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    auto resp = Client(opts()).get(Context::background(), rawUrl(srv.port()));
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_EQ(resp->reason, c.reason) << c.line;
    EXPECT_EQ(resp->statusLine(), c.statusLine) << c.line;
  }
}

TEST(ReasonPhrase, StandardTexts) {
  EXPECT_EQ(reasonPhrase(503), "Service Unavailable");
  EXPECT_EQ(reasonPhrase(418), "I'm a teapot");
  // A code without a standard text gives an empty one, which is why statusLine() above is just
  // "299".
  EXPECT_EQ(reasonPhrase(299), "");
}

TEST(HttpClient, HeadRequestAndOrigin) {
  HttpStandIn srv([](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("body", "text/plain");
    });
  });
  Request r;
  // The answer to HEAD may announce the body's length but carries no body; the client must not
  // wait for those 4 bytes.
  r.method = "HEAD";
  r.url = srv.url("/");
  auto resp = Client(opts()).send(Context::background(), r);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(resp->body.empty());
  // User name, password, path and query are dropped while the port stays; the too-large error text
  // uses this form.
  EXPECT_EQ(origin("https://user:pw@host.example:8443/sub/abc?x=1"), "https://host.example:8443");
}

}  // namespace
}  // namespace tw::http
