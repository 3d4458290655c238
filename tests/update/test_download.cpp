// Downloads against loopback mirrors: only a verified file reaches its name, a failed attempt
// leaves nothing behind, and a mirror that stalls or crawls is left for the next one while the
// last one is never hurried.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "support/mirror.h"
#include "update/discovery.h"
#include "update/download.h"
#include "update/fixture.h"
#include "update/signatures.h"
#include "update/texts.h"
#include "util/text.h"

namespace tw::update {
namespace {

using namespace std::chrono_literals;
using testsupport::Reply;
using testsupport::Script;

constexpr auto kWait = 10s;

// Makes repeatable content whose 256-byte blocks differ, so a lost, repeated or shifted piece
// shows up. i * 7 alone repeats every 256 bytes, and i / 251 breaks that: s[0] is 0, while s[256]
// is the low byte of 1792 + 1, which is 1.
std::string program(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// Records progress calls under a lock, since they may come from another thread. The callback from
// fn() points back to this object, which must outlive the download. Tests read calls only after
// Download has returned.
struct Reports {
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> calls;
  Progress fn() {
    return [this](int64_t done, int64_t total) {
      std::lock_guard lock(mu);
      calls.emplace_back(done, total);
    };
  }
};

// Two mirrors offer one 300000-byte program, and mirror 0 is listed first. Transfers run in real
// time, but the watchdog that gives up on slow mirrors reads the manual clock, so it acts only in
// tests that use driven().
class Downloads : public ::testing::Test {
 protected:
  TestChannel ch;
  std::array<testsupport::ScriptedServer, 2> mirror;
  testsupport::TempDir dir;
  http::Client client{[] {
    http::Options o;
    o.timeout = kWait;
    return o;
  }()};
  const std::string exe = program(300000);
  // The path is built from dir, so dir must be declared, and thereby constructed, before it.
  const std::string folder = dir.file("update");
  const std::string target = dir.file("update/Tarnwick-0.4.56");

  Info offer(const std::string& body = {}) const {
    Info info;
    info.Version = "0.4.56";
    info.Size = static_cast<int64_t>(exe.size());
    // Size always comes from exe, whichever bytes are signed.
    info.sig = ch.signBuild(body.empty() ? exe : body, "0.4.56");
    for (const auto& m : mirror) info.exeURLs.push_back(m.url("/Tarnwick-new"));
    return info;
  }
  void serve(size_t i, Script s) { mirror[i].serve("/Tarnwick-new", std::move(s)); }
  Result<std::string> download(const Info& info, const Progress& progress = {}) {
    return Download(Context::background(), client, ch.feed(), info, folder, progress);
  }
  // Runs the download on a thread and, once ready() has returned, moves the clock a second on
  // whenever a task sleeps on it, until the download ends.
  Result<std::string> driven(const Info& info, const std::function<void()>& ready = {}) {
    // The task refers to info and this fixture, so the function must not return before f.get() has
    // ended it.
    auto f = std::async(std::launch::async, [&] { return download(info); });
    // Waiting here keeps simulated time at zero until the transfer has reached the state under
    // test.
    if (ready) ready();
    // The 20 ms limit brings the loop back to the future when nothing sleeps on the clock, as
    // happens once the download has ended. Time moves only when a sleeper is there to see it.
    while (f.wait_for(0ms) != std::future_status::ready)
      if (ch.clock->waitForSleepers(1, Context::background().withTimeout(20ms)))
        ch.clock->advance(1s);
    return f.get();
  }
  bool partLeft() const { return dir.exists("update/Tarnwick-0.4.56.part"); }
};

TEST_F(Downloads, AVerifiedFileIsKeptWithItsSignature) {
  serve(0, Reply(exe));
  Reports reports;
  auto path = download(offer(), reports.fn());
  ASSERT_TRUE(path.ok()) << path.error().text();
  EXPECT_EQ(*path, target);
  EXPECT_EQ(dir.read("update/Tarnwick-0.4.56"), exe);
  EXPECT_EQ(dir.read("update/Tarnwick-0.4.56.sig"), offer().sig);
  EXPECT_FALSE(partLeft());
  ASSERT_FALSE(reports.calls.empty());
  // The last report must show the whole file, 300000 of 300000.
  EXPECT_EQ(reports.calls.back(), std::make_pair(int64_t(exe.size()), int64_t(exe.size())));
  // After a success at the first address the second is not asked.
  EXPECT_EQ(mirror[1].seen().size(), 0u);
}

TEST_F(Downloads, ProgressWithoutAContentLength) {
  Script s = Reply(exe);
  // Without a Content-Length the total has to come from info.Size, so the last report still reads
  // 300000 of 300000.
  s.noLength = true;
  serve(0, s);
  Reports expected;
  ASSERT_TRUE(download(offer(), expected.fn()).ok());
  EXPECT_EQ(expected.calls.back(), std::make_pair(int64_t(exe.size()), int64_t(exe.size())));
  Info unsized = offer();
  unsized.Size = 0;  // neither a length nor an expected size: total 0, no size check
  Reports unknown;
  ASSERT_TRUE(download(unsized, unknown.fn()).ok());
  EXPECT_EQ(unknown.calls.back(), std::make_pair(int64_t(exe.size()), int64_t(0)));
}

TEST_F(Downloads, AFileThatFailsItsSignatureNeverTakesItsName) {
  // A file already has the final name, so the test can show that failed attempts neither replace
  // nor delete it.
  dir.write("update/Tarnwick-0.4.56", "earlier verified build");
  std::string changed = exe;
  // One flipped bit leaves the size unchanged, so only the signature check can notice it.
  changed[1000] ^= 1;
  serve(0, Reply(changed));
  auto r = download(offer());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), texts::kSignatureMismatch);
  EXPECT_FALSE(partLeft());
  EXPECT_EQ(dir.read("update/Tarnwick-0.4.56"), "earlier verified build");

  // An older signed build offered as the new version.
  serve(0, Reply(exe));
  Info replay = offer();
  // The bytes and the key are right, but the signature was made for 0.4.54. The version is part of
  // what is verified, so an old build cannot pass as a new one.
  replay.sig = ch.signBuild(exe, "0.4.54");
  ASSERT_FALSE(download(replay).ok());
  // A second channel has its own new key pair. Its signature matches the bytes and the version but
  // not the public key in this feed.
  TestChannel other;
  replay.sig = other.signBuild(exe, "0.4.56");
  ASSERT_FALSE(download(replay).ok());
  EXPECT_FALSE(partLeft());
  EXPECT_EQ(dir.read("update/Tarnwick-0.4.56"), "earlier verified build");
}

TEST_F(Downloads, ABodyCutShortOrTooLongFailsTheAttempt) {
  Script cut = Reply(exe);
  // Mirror 0 breaks off after 150000 of 300000 bytes. That fails only this attempt, and mirror 1
  // then supplies the file.
  cut.cutAfter = exe.size() / 2;
  serve(0, cut);
  serve(1, Reply(exe));
  auto next = download(offer());
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(dir.read("update/Tarnwick-0.4.56"), exe);

  // Now both addresses break off, so no attempt is left to succeed.
  serve(1, cut);
  EXPECT_FALSE(download(offer()).ok());
  EXPECT_FALSE(partLeft());

  // The body has 800000 bytes where 300000 are expected, and the single address below makes this
  // attempt's error the final one.
  Script padded = Reply(exe + std::string(500000, 'x'));
  serve(1, padded);
  Info info = offer();
  info.exeURLs = {mirror[1].url("/Tarnwick-new")};
  auto r = download(info);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("файл скачан не целиком: ", 0), 0u) << r.error().text();
  EXPECT_TRUE(endsWith(r.error().text(), " из 300000 байт")) << r.error().text();
  // Cut off once past the expected size, not read to its end.
  int64_t got = 0;
  std::string text = r.error().text();
  // The received count stands between ": " and the next space of the message.
  size_t start = text.find(": ") + 2;
  ASSERT_TRUE(parseInt64(text.substr(start, text.find(' ', start) - start), &got)) << text;
  // More than 300000 shows that the excess was noticed, and less than 800000 that reading stopped
  // before the end of the body.
  EXPECT_GT(got, 300000);
  EXPECT_LT(got, 800000);
  EXPECT_FALSE(partLeft());
}

TEST_F(Downloads, AStalledMirrorIsLeftAndTheNextStartsFromZero) {
  Script stall = Reply(exe);
  stall.stallAfter = exe.size() / 2;
  serve(0, stall);
  serve(1, Reply(exe));
  // The clock starts only after mirror 0 has sent half and gone silent. Comparing the whole file
  // then proves a fresh start: appending to the first half would give 450000 bytes.
  auto r = driven(offer(), [&] { EXPECT_TRUE(mirror[0].waitStalled("/Tarnwick-new", kWait)); });
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(dir.read("update/Tarnwick-0.4.56"), exe);
  EXPECT_FALSE(partLeft());

  Info onlyStalling = offer();
  onlyStalling.exeURLs = {mirror[0].url("/Tarnwick-new"), mirror[0].url("/Tarnwick-new")};
  // Nobody advances the clock here, so it is the context's 300 ms of real time that end the
  // download.
  Context ctx = Context::background().withTimeout(300ms);  // the last address is not watched
  auto gaveUp = Download(ctx, client, ch.feed(), onlyStalling, folder, {});
  ASSERT_FALSE(gaveUp.ok());
  EXPECT_FALSE(partLeft());
}

TEST_F(Downloads, ACrawlingMirrorIsLeftButTheLastOneIsNeverHurried) {
  Script crawl = Reply(exe);
  // 300000 bytes in pieces of 10000 every 10 ms take about 0.3 s of real time. driven() lets many
  // simulated seconds pass meanwhile, so by the watchdog's clock the mirror crawls.
  crawl.trickle = 10000;
  crawl.trickleEvery = 10ms;
  serve(0, crawl);
  serve(1, Reply(exe));
  ASSERT_TRUE(driven(offer()).ok());
  EXPECT_EQ(mirror[1].seen().size(), 1u);  // the crawling mirror was given up

  // The same crawling mirror must now deliver the whole file, because there is no other address to
  // move on to.
  Info single = offer();
  single.exeURLs = {mirror[0].url("/Tarnwick-new")};
  auto r = driven(single);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(dir.read("update/Tarnwick-0.4.56"), exe);
  EXPECT_EQ(mirror[1].seen().size(), 1u);
}

TEST_F(Downloads, TheWatchdogsVerdict) {
  struct Case {
    // sinceStart runs from the start of the attempt, sinceChange from the last growth of count.
    Clock::duration sinceStart, sinceChange;
    int64_t count;
    bool give;
  };
  // The cases fix three limits, each passed only when exceeded: 4 s without a first byte, 6 s
  // without growth, and a minimum average speed once 6 s have gone by. 1572864 bytes in 6.001 s is
  // about 262100 a second and too slow, while 1574000 is about 262290 and enough. Five million
  // bytes do not help a transfer that has stood still for 6001 ms.
  for (const Case& c :
       {Case{4s, 4s, 0, false}, Case{4001ms, 4001ms, 0, true}, Case{6s, 6s, 1, false},
        Case{7s, 6001ms, 5000000, true}, Case{6s, 0s, 10, false}, Case{6001ms, 0s, 1572864, true},
        Case{6001ms, 0s, 1574000, false}, Case{60s, 1s, 16000000, false}})
    EXPECT_EQ(tooSlow(c.sinceStart, c.sinceChange, c.count), c.give)
        << std::chrono::duration<double>(c.sinceStart).count() << " s, " << c.count << " B";
}

TEST_F(Downloads, ASignatureFromTheReleaseApiAndTheCallersEnd) {
  serve(0, Reply(exe));
  Info fromApi = offer();
  // This is the form Check gives to an API release: no signature text, only its address.
  fromApi.sig.clear();
  fromApi.sigURL = mirror[1].url("/Tarnwick.sig");
  auto missing = download(fromApi);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), std::string(texts::kSignatureRequest) + ": HTTP 404");
  // The newline is trimmed before the signature is checked and stored, so the saved file equals
  // the bare text.
  mirror[1].serve("/Tarnwick.sig", Reply(offer().sig + "\n"));
  ASSERT_TRUE(download(fromApi).ok());
  EXPECT_EQ(dir.read("update/Tarnwick-0.4.56.sig"), offer().sig);

  Script held = Reply(exe);
  // The answer is never released, so cancelling is what ends this download.
  held.held = true;
  serve(0, held);
  Context ctx = Context::background().withCancel();
  auto f = std::async(std::launch::async,
                      [&] { return Download(ctx, client, ch.feed(), offer(), folder, {}); });
  // Cancelling must hit a request already under way. The count is 2 because the successful
  // download above asked for the same path once.
  ASSERT_TRUE(mirror[0].waitAsked("/Tarnwick-new", 2, kWait));
  ctx.cancel();
  auto r = f.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kCancelledCode)) << r.error().text();
  // Both requests are the earlier ones for Tarnwick.sig. Cancelling is final, whereas a failed
  // mirror leads on to the next address.
  EXPECT_EQ(mirror[1].seen().size(), 2u);  // the next address was not tried
  EXPECT_FALSE(partLeft());
}

// A mirror whose files never end: every path answers 200 without a length and sends as fast as
// it is read, up to 64 MiB (far past any ceiling of these tests); ".sig" paths answer the
// signature text.
class EndlessMirror {
 public:
  explicit EndlessMirror(std::string signature) : signature_(std::move(signature)) {}
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + std::string(path);
  }
  // Counts whole pieces handed to the socket, so it includes data still in buffers that the client
  // never read. Limits compared with it need some slack.
  int64_t sent() const { return sent_; }

 private:
  // The limit covers all requests to this object together, since sent_ is never reset.
  static constexpr int64_t kMost = int64_t(64) << 20;

  // Reads the request up to its blank line, one byte at a time, and stops early if the client
  // closes. Only the request line decides the answer.
  void answer(int fd) {
    std::string head;
    char c = 0;
    while (!endsWith(head, "\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
    const std::string target = head.substr(0, head.find("\r\n"));
    // The space after ".sig" is the one before the protocol name in the request line, so only a
    // target that ends in ".sig" matches.
    const bool sig = contains(target, ".sig ");
    // With no length given, the body lasts until the connection closes, so the client cannot know
    // the size in advance.
    send(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    if (sig) {
      send(fd, signature_);
      return;
    }
    const std::string piece(64 << 10, 'x');
    while (sent_ < kMost && send(fd, piece)) sent_ += static_cast<int64_t>(piece.size());
  }
  // Repeats after partial sends until all bytes are out. MSG_NOSIGNAL turns a write to a closed
  // connection into an error; otherwise SIGPIPE would end the test process when the client hangs
  // up.
  static bool send(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  std::string signature_;
  // Written by the server's side and read by the test while an answer may still be running, hence
  // atomic.
  std::atomic<int64_t> sent_{0};
  // Declared last so that the signature and the counter exist before a request can reach answer(),
  // and are destroyed after the server.
  testsupport::RawServer server_{[this](int fd) { answer(fd); }};
};

// Nobody states the size: what an endless answer may bring stops at the ceiling, and nothing of
// it stays.
TEST_F(Downloads, AnAnswerWithoutEndIsCutOffAtTheCeiling) {
  // The signature serves the second half, where FetchVersionFile asks for "Setup.sig". The first
  // half carries its own in the offer.
  EndlessMirror endless(ch.signGuardSetup("setup", "0.4.56"));
  Feed feed = ch.feed();
  feed.downloadCeiling = int64_t(4) << 20;
  Info unsized = offer();
  unsized.Size = 0;
  unsized.exeURLs = {endless.url("/Tarnwick-new")};
  auto r = Download(Context::background(), client, feed, unsized, folder, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), texts::tooLarge(feed.downloadCeiling));
  EXPECT_FALSE(partLeft());
  // 32 MiB against a ceiling of 4 MiB leaves room for socket buffers, yet lies well below the 64
  // MiB at which the mirror stops by itself.
  EXPECT_LT(endless.sent(), int64_t(32) << 20) << "read on past the ceiling";

  ch.settings.Mirrors = endless.url();
  // The feed is made again to take in the new mirror list, which also means setting the ceiling
  // again.
  feed = ch.feed();
  feed.downloadCeiling = int64_t(4) << 20;
  const std::string dest = dir.file("guard-setup/Setup");
  Status st = FetchVersionFile(Context::background(), client, feed, "0.4.56", "Setup", dest,
                               [&](const std::string& path, const std::string& sig) {
                                 return VerifyGuardSetup(feed, path, "0.4.56", sig);
                               });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), texts::tooLarge(feed.downloadCeiling));
  EXPECT_FALSE(dir.exists("guard-setup/Setup"));
  EXPECT_FALSE(dir.exists("guard-setup/Setup.part"));
}

// A file whose size is known is not begun on a disk that cannot take it: the user reads why,
// and no part of it fills what room is left.
TEST_F(Downloads, AFileTheDiskCannotTakeIsNotBegun) {
  TW_REQUIRE_ROOT();
  serve(0, Reply(exe));
  Info info = offer();
  info.exeURLs = {mirror[0].url("/Tarnwick-new")};
  // The mount is confined to a thread of its own, so the rest of the test process does not see it.
  // A failed ASSERT leaves only the lambda, and join() keeps the captured locals alive until it
  // ends.
  std::thread([&] {
    ASSERT_TRUE(testsupport::PrivateMounts().ok());
    std::filesystem::create_directories(folder);
    // 64 KiB is 65536 bytes, far less than the 300000 the offer states, so the shortage is known
    // before the first byte.
    ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k"), 0) << errno;
    auto r = download(info);
    ASSERT_FALSE(r.ok());
    // Only the start of the message is compared, because the free space after it depends on the
    // file system.
    EXPECT_EQ(r.error().text().rfind(
                  "недостаточно места на диске в " + folder + ": нужно 300000 байт, свободно ", 0),
              0u)
        << r.error().text();
    // This has to come before the unmount, which would take any leftover file away with the tmpfs.
    EXPECT_FALSE(partLeft());
    ::umount(folder.c_str());
  }).join();
}

// An answer that never says its size is held against the disk as it grows: the download stops
// while the disk keeps room for the program's records, far below the ceiling, and leaves nothing.
TEST_F(Downloads, AnEndlessAnswerStopsBeforeTheDiskIsFull) {
  TW_REQUIRE_ROOT();
  EndlessMirror endless(offer().sig);
  Info unsized = offer();
  // A stated size would be refused up front, as in the test above; 0 forces the check during the
  // transfer.
  unsized.Size = 0;
  unsized.exeURLs = {endless.url("/Tarnwick-new")};
  // The disk is half of what the mirror is ready to send, so a download without the check would
  // fill it.
  constexpr int64_t kDisk = int64_t(32) << 20;
  std::thread([&] {
    ASSERT_TRUE(testsupport::PrivateMounts().ok());
    std::filesystem::create_directories(folder);
    ASSERT_EQ(
        ::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + std::to_string(kDisk)).c_str()), 0)
        << errno;
    auto r = download(unsized);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().rfind("недостаточно места на диске в " + folder +
                                         ": файл без указанного размера дошёл до ",
                                     0),
              0u)
        << r.error().text();
    EXPECT_FALSE(partLeft());
    ::umount(folder.c_str());
  }).join();
  // Even counting what stayed in socket buffers, the mirror sent less than the disk holds.
  EXPECT_LT(endless.sent(), kDisk) << "the disk was filled";
}

// Covers files fetched by version and name. Their addresses come from the mirror list in the
// settings, not from an Info, so SetUp has to fill that list.
class VersionFiles : public Downloads {
 protected:
  const std::string setup = program(5000);
  const std::string dest = dir.file("guard-setup/Setup");
  void SetUp() override { ch.settings.Mirrors = mirror[0].url() + "," + mirror[1].url(); }
  // The feed is built when the check runs, so it follows the settings of that moment. The callback
  // holds this fixture's pointer and must not outlive it.
  FileCheck guardCheck() const {
    return [this](const std::string& path, const std::string& sig) {
      return VerifyGuardSetup(ch.feed(), path, "0.4.56", sig);
    };
  }
  Status fetch(const FileCheck& check) {
    return FetchVersionFile(Context::background(), client, ch.feed(), "0.4.56", "Setup", dest,
                            check);
  }
};

TEST_F(VersionFiles, AMirrorWithoutTheSignatureIsSkipped) {
  mirror[0].serve("/v0.4.56/Setup", Reply(setup));
  mirror[1].serve("/v0.4.56/Setup", Reply(setup));
  mirror[1].serve("/v0.4.56/Setup.sig", Reply(ch.signGuardSetup(setup, "0.4.56") + "\n"));
  Status st = fetch(guardCheck());
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(dir.read("guard-setup/Setup"), setup);
  EXPECT_EQ(dir.read("guard-setup/Setup.sig"), ch.signGuardSetup(setup, "0.4.56"));
  // The signature is asked for first, so a mirror without one costs a single small request and no
  // download.
  EXPECT_EQ(mirror[0].seen().size(), 1u);  // only its ".sig" was asked for
}

TEST_F(VersionFiles, RefusedFilesAreNotKept) {
  Status none = fetch(guardCheck());
  ASSERT_FALSE(none.ok());
  // Both mirrors lack the signature, and the error names the last one tried.
  EXPECT_EQ(none.error().text(), texts::noSignatureOn("Setup", mirror[1].host()));

  mirror[1].serve("/v0.4.56/Setup", Reply(setup));
  // Key, bytes and version are all correct, but the signature is of the build kind. The two kinds
  // must not stand in for each other.
  mirror[1].serve("/v0.4.56/Setup.sig", Reply(ch.signBuild(setup, "0.4.56")));
  Status wrongKind = fetch(guardCheck());  // a file signature offered as a setup signature
  ASSERT_FALSE(wrongKind.ok());
  EXPECT_EQ(wrongKind.error().text(), texts::kSignatureMismatch);
  EXPECT_FALSE(dir.exists("guard-setup/Setup"));
  EXPECT_FALSE(dir.exists("guard-setup/Setup.part"));

  // Mirror 1 still offers the file and a signature, but without a check to run the fetch is
  // refused rather than the file stored unverified.
  Status noCheck = fetch({});
  ASSERT_FALSE(noCheck.ok());
  EXPECT_EQ(noCheck.error().text(), texts::noVerification("Setup"));
  EXPECT_FALSE(dir.exists("guard-setup/Setup"));
  // The public key is still set, so an empty mirror list alone is enough to count as no channel
  // here.
  ch.settings.Mirrors.clear();
  EXPECT_EQ(fetch(guardCheck()).error().text(), texts::kNoChannelInBuild);
}

}  // namespace
}  // namespace tw::update
