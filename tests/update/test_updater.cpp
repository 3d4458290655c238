// The updater against a loopback mirror, with a manual clock, a scripted update block and a
// swap that only records what it was given. Every event is checked to leave outside the
// updater's lock.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "support/mirror.h"
#include "support/support.h"
#include "update/fixture.h"
#include "update/staging.h"
#include "update/swap.h"
#include "update/updater.h"

namespace tw::update {
namespace {

using namespace std::chrono_literals;
using testsupport::Reply;
using testsupport::Script;

// Stands in for the update block and keeps its calls as text lines. The updater's tasks call it
// while a test reads, so the list has its own mutex. `refusal` and `token` are read without that
// mutex, so a test sets them before the install begins.
class FakeBlock : public UpdateBlock {
 public:
  std::optional<Error> refusal;
  std::string token = "tok";

  Result<std::string> Begin(const std::string& corePath, bool tun) override {
    record("begin " + corePath + (tun ? " tun" : " proxy"));
    // The call is recorded before the refusal is looked at, so a refused Begin still appears in
    // calls(): the Refuses case expects "begin /core/xray tun" in the list.
    if (refusal) return *refusal;
    return token;
  }
  Status End(const std::string& t) override {
    record("end " + t);
    return okStatus();
  }
  std::vector<std::string> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  void record(std::string c) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// One call of the swap function. `prepared` stays empty when the prepare step failed; a call that
// came with no prepare step holds a default Prepared instead.
struct Swap {
  std::string file;
  std::string version;
  std::vector<std::string> passOn;
  std::optional<Prepared> prepared;
};

// Holds an updater wired to callbacks that record what it does. The callbacks run on the updater's
// tasks as well as on the test's thread, so what they share with the tests lies under `mu`. A test
// first arranges files, replies, `args`, `swapError` and `onLog`, then calls start(), then waits
// for recorded changes instead of sleeping.
class UpdaterTest : public ::testing::Test {
 protected:
  testsupport::TempDir data;
  testsupport::ScopedEnv env{"TARNWICK_DATA_DIR", data.path()};
  TestChannel ch;
  testsupport::ScriptedServer mirror;
  std::shared_ptr<FakeBlock> block = std::make_shared<FakeBlock>();
  std::vector<std::string> args;
  std::optional<Error> swapError;  // after the prepare step
  std::unique_ptr<Updater> updater;
  // What the event sink checks: valid until the updater's tasks, which send, have ended.
  std::atomic<Updater*> live{nullptr};

  void SetUp() override {
    ch.settings.Version = "1.0.0";
    ch.settings.Mirrors = mirror.url();
  }
  // The updater goes first because `mu`, `cv` and the recorded lists are declared after it and
  // would otherwise be destroyed before it, while its callbacks still use them.
  void TearDown() override { updater.reset(); }

  // Apart from SetUp, so that a test can change the settings, the arguments or the block before
  // the updater exists. `args` is copied here: a later change to it has no effect.
  void start() {
    UpdaterOptions o;
    o.feed = ch.feed();
    o.emit = [this](std::string_view name, const ojson::Value& payload) {
      // The failure is added without leaving the callback, so the event is still recorded and a
      // waiting test doesn't run into its time limit. `live` is null until the constructor has
      // returned, and the check is skipped for that time.
      if (Updater* u = live.load(); u && u->lockedHere())
        ADD_FAILURE() << "event sent under the lock";
      auto text = ojson::Encode(payload);
      auto o = ojson::DecodeObject(text.ok() ? *text : "");
      // Both lists grow under one lock, and by one entry even when the payload can't be encoded,
      // so events.back() and payloads.back() describe the same event. An entry looks like "update
      // ready".
      record([&] {
        events.push_back(std::string(name) + " " + (o.ok() ? ojson::String(*o, "status") : ""));
        payloads.push_back(text.ok() ? *text : "");
      });
    };
    o.log = [this](const std::string& line) {
      record([&] { logs.push_back(line); });
      // `mu` is free again by now. A hook that calls waitUntil() takes it itself, and would
      // deadlock if it were still held here.
      if (onLog) onLog(line);
    };
    o.connection = [this] {
      std::lock_guard l(mu);
      return conn;
    };
    o.skippedVersion = [this] {
      std::lock_guard l(mu);
      return skipped;
    };
    o.storeSkipped = [this](const std::string& v) { record([&] { skipped = v; }); };
    o.quit = [this] { record([&] { quits++; }); };
    o.block = block;
    o.corePath = "/core/xray";
    o.args = args;
    // Prepare runs first, then the call is recorded whether or not prepare succeeded, then an
    // error is returned. So a refused block still counts as one swap, and `swapError` strikes
    // after the block was granted, which is the case where the updater has to give it back.
    o.swap = [this](const std::string& file, const std::string& version,
                    const std::vector<std::string>& passOn, const Prepare& prepare) -> Status {
      Swap s{file, version, passOn, std::nullopt};
      Result<Prepared> p = prepare ? prepare() : Result<Prepared>(Prepared{});
      if (p.ok()) s.prepared = *p;
      record([&] { swaps.push_back(s); });
      if (!p.ok()) return p.error();
      if (swapError) return *swapError;
      return okStatus();
    };
    updater = std::make_unique<Updater>(std::move(o));
    // The event sink reads this copy and not `updater`: unique_ptr::reset() clears its pointer
    // before it runs the destructor, during which tasks may still send events.
    live = updater.get();
  }

  // The build of the version on the mirror, its executable at "/Tarnwick-<version>".
  void publish(const std::string& version, bool forced = false, Script exe = {}) {
    // The manifest is made from these exact bytes, so a build served with another body would not
    // match it. A script without a body gets them: Reply("", 500) keeps its failing status all the
    // same.
    const std::string bytes = "build " + version;
    Manifest m = ch.manifest(version, bytes, "Tarnwick-" + version);
    m.Forced = forced;
    mirror.serve("/latest.json", Reply(ch.latest(m)));
    if (exe.body.empty()) exe.body = bytes;
    mirror.serve("/Tarnwick-" + version, std::move(exe));
  }
  // A verified build of the version staged as a background download leaves it.
  void stage(const std::string& version) {
    const std::string path = data.file("update/Tarnwick-" + version);
    data.write("update/Tarnwick-" + version, "build " + version);
    data.write("update/Tarnwick-" + version + ".sig", ch.signBuild("build " + version, version));
    ASSERT_TRUE(Stage(path, version).ok());
  }
  // Changes what the updater hears when it next asks for the connection; nothing tells it of the
  // change. Without this call the tests run as "disconnected".
  void connect(std::string state, std::string mode = "proxy", int socksPort = 0) {
    std::lock_guard l(mu);
    conn = Connection{std::move(state), std::move(mode), socksPort};
  }
  // A check nobody asked for. It runs on the caller's thread and returns the state it reached; a
  // download it starts goes on in the updater's tasks after the return.
  UpdateState background() { return updater->check(Context::background(), false); }

  // Waits until the events (as "update <status>") hold one with the status.
  bool waitStatus(const std::string& status) {
    // Looks through all events so far, so a status that was already passed counts at once. Where
    // the latest one matters, tests use waitUntil() with events.back().
    return waitUntil([&] {
      return std::find(events.begin(), events.end(), "update " + status) != events.end();
    });
  }
  // The condition runs with `mu` held, so it reads the fields directly: logged(), swapsMade() and
  // eventCount() would lock the same mutex again. The 30 seconds are real time, which the manual
  // clock doesn't affect; false means they ran out.
  bool waitUntil(const std::function<bool()>& seen) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 30s, seen);
  }
  bool logged(const std::string& line) {
    std::lock_guard l(mu);
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
  size_t asked(const std::string& path) const {
    size_t n = 0;
    // Adds 1 for a matching path and 0 otherwise. Requests count whatever the reply was, failed
    // ones included.
    for (const auto& s : mirror.seen()) n += s.path == path;
    return n;
  }
  std::vector<Swap> swapsMade() {
    std::lock_guard l(mu);
    return swaps;
  }
  size_t eventCount() {
    std::lock_guard l(mu);
    return events.size();
  }

  // Called on the updater's thread after each log line, outside the fixture's lock.
  std::function<void(const std::string&)> onLog;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events, payloads, logs;
  std::vector<Swap> swaps;
  Connection conn{"disconnected", "proxy", 0};
  std::string skipped;
  int quits = 0;

 private:
  // Changes the record and wakes the waiters under one lock, so waitUntil() can't miss a change
  // between testing its condition and going to sleep. `change` must not lock `mu` itself.
  void record(const std::function<void()>& change) {
    std::lock_guard l(mu);
    change();
    cv.notify_all();
  }
};

TEST_F(UpdaterTest, ChecksComeEightSecondsAfterTheStartThenThreeHundredAfterEachCheck) {
  start();
  auto t0 = ch.clock->now();
  TaskGroup loop;
  loop.spawn([&](const Context& ctx) { updater->loop(ctx); });
  // The loop runs on another thread. Until it sleeps there may be no next wake to read, and
  // advancing the clock would come before the sleep it should end.
  ASSERT_TRUE(ch.clock->waitForSleepers(1, Context::background().withTimeout(30s)));
  EXPECT_EQ(*ch.clock->nextWake(), t0 + 8s);
  ch.clock->advance(8s);
  ASSERT_TRUE(waitUntil([&] { return !logs.empty(); }));  // no build there: the check failed
  ASSERT_TRUE(ch.clock->waitForSleepers(1, Context::background().withTimeout(30s)));
  // The clock stood still during the check, so the next wake is at t0 + 8 s + 300 s = t0 + 308 s.
  EXPECT_EQ(*ch.clock->nextWake(), ch.clock->now() + 300s);
  EXPECT_EQ(asked("/latest.json"), 1u);
  // Nobody moves the clock any more, so without the cancel the wait would last for good.
  loop.cancel();
  loop.wait();
}

TEST_F(UpdaterTest, ABuildWithoutAChannelNeverChecks) {
  // Cleared before start(), as SetUp has already filled in the mirror's address.
  ch.settings.Mirrors.clear();
  start();
  updater->loop(Context::background());  // returns at once
  UpdateState s = updater->CheckNow();
  EXPECT_EQ(s.Status, "idle");
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(asked("/latest.json"), 0u);
}

TEST_F(UpdaterTest, ABackgroundCheckDownloadsThroughTheVpnAndStages) {
  testsupport::Socks5Server socks;
  connect("connected", "proxy", socks.port());
  publish("1.1.0");
  start();
  UpdateState s = background();
  EXPECT_EQ(s.Status, "available");
  EXPECT_EQ(s.Version, "1.1.0");
  // "build 1.1.0" is 5 + 1 + 5 = 11 bytes.
  EXPECT_EQ(s.Size, 11);
  ASSERT_TRUE(waitStatus("ready"));
  EXPECT_TRUE(logged("Найдено обновление 1.1.0"));
  EXPECT_TRUE(logged("Обновление 1.1.0 скачано, встанет при следующем запуске"));
  EXPECT_EQ(StagedVersion(ch.feed(), "1.0.0"), "1.1.0");
  EXPECT_FALSE(updater->State().Background);
  EXPECT_GE(socks.targets().size(), 2u);  // the manifest and the build came through the VPN
  // The next check finds it staged and does nothing more.
  EXPECT_EQ(background().Status, "ready");
  // A second download would run as a task. Counting before the tasks have ended could miss its
  // request.
  updater->waitTasks();
  EXPECT_EQ(asked("/Tarnwick-1.1.0"), 1u);
  EXPECT_TRUE(swapsMade().empty());
}

TEST_F(UpdaterTest, AVpnThatRefusesLeavesTheDirectWay) {
  testsupport::Socks5Server socks(testsupport::Socks5Server::Mode::RefuseConnect);
  connect("connected", "proxy", socks.port());
  publish("1.1.0");
  start();
  EXPECT_EQ(updater->CheckNow().Status, "available");
  // Shows that the VPN was really tried. Without this the test would also pass if the check had
  // gone straight to the direct way.
  EXPECT_FALSE(socks.targets().empty());
}

TEST_F(UpdaterTest, InstallDuringABackgroundDownloadTakesItOver) {
  Script held = Reply("build 1.1.0");
  // The reply is kept back until release(), so Install() is sure to arrive while the download is
  // running.
  held.held = true;
  publish("1.1.0", false, held);
  start();
  background();
  ASSERT_TRUE(mirror.waitAsked("/Tarnwick-1.1.0", 1, 30s));
  EXPECT_TRUE(updater->State().Background);
  updater->Install();
  // The takeover must be seen before the reply is released, or the download could end as a
  // background one first. The search is for the exact JSON text, with no space after the colon.
  ASSERT_TRUE(waitUntil([&] {
    return payloads.size() > 0 && events.back() == "update downloading" &&
           payloads.back().find("\"background\":false") != std::string::npos;
  }));
  mirror.release("/Tarnwick-1.1.0");
  ASSERT_TRUE(waitUntil([&] { return quits == 1; }));
  EXPECT_EQ(updater->State().Status, "installing");
  auto made = swapsMade();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].version, "1.1.0");
  EXPECT_EQ(made[0].file, data.file("update/Tarnwick-1.1.0"));
  EXPECT_TRUE(made[0].passOn.empty());
  EXPECT_TRUE(logged("Обновление 1.1.0 установлено, перезапуск"));
  // An installed build leaves no staged record, so the next start has nothing to install again.
  EXPECT_FALSE(readStaged());
  updater->waitTasks();
  EXPECT_EQ(asked("/Tarnwick-1.1.0"), 1u);  // no second download
}

// The user's word can come once the background download has ended but while its build is being
// staged, before the state has left "downloading": the install handed to that download must
// still happen, not wait on a download that no longer looks for it.
TEST_F(UpdaterTest, InstallAskedWhileTheDownloadIsStagedStillInstalls) {
  publish("1.1.0");
  // Set before start(), because the log callback reads it without a lock. This log line comes
  // after the build is staged and before the "ready" event, which is the narrow moment the test
  // needs.
  onLog = [this](const std::string& line) {
    if (line != "Обновление 1.1.0 скачано, встанет при следующем запуске") return;
    // This runs on the thread of the download itself, so Install() has to return without waiting
    // for that download, or both would stand still.
    updater->Install();
    // The install found the download under way and handed itself over to it.
    EXPECT_TRUE(waitUntil([&] {
      return !events.empty() && events.back() == "update downloading" &&
             payloads.back().find("\"background\":false") != std::string::npos;
    }));
  };
  start();
  background();
  ASSERT_TRUE(waitUntil([&] { return quits == 1; })) << updater->State().Status;
  EXPECT_EQ(updater->State().Status, "installing");
  auto made = swapsMade();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].version, "1.1.0");
  EXPECT_EQ(made[0].file, data.file("update/Tarnwick-1.1.0"));
  updater->waitTasks();
  EXPECT_EQ(asked("/Tarnwick-1.1.0"), 1u);  // no second download
}

class WaitedDownloads : public UpdaterTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WaitedDownloads, AFailureShowsTheTextForTheConnection) {
  const bool connected = GetParam();
  Script failing = Reply("", 500);
  // Holding the failure back lets Install() come first. A download that fails while still in the
  // background shows no error at all.
  failing.held = true;
  publish("1.1.0", false, failing);
  if (connected) connect("connected");
  start();
  background();
  ASSERT_TRUE(mirror.waitAsked("/Tarnwick-1.1.0", 1, 30s));
  updater->Install();
  ASSERT_TRUE(waitUntil([&] {
    return !payloads.empty() && payloads.back().find("\"background\":false") != std::string::npos;
  }));
  mirror.release("/Tarnwick-1.1.0");
  ASSERT_TRUE(waitStatus("error"));
  // With the VPN up the advice is to check the internet connection; without it, to turn the VPN
  // on.
  EXPECT_EQ(updater->State().Error,
            connected ? "Не получилось скачать обновление. Проверьте интернет и попробуйте ещё раз"
                      : "Не получилось скачать обновление. Включите VPN — через него загрузка "
                        "пройдёт");
}

// Bool() gives false and true: one run disconnected, one connected.
INSTANTIATE_TEST_SUITE_P(Updater, WaitedDownloads, ::testing::Bool());

TEST_F(UpdaterTest, AManualCheckDuringAPeriodicOneReturnsAtOnce) {
  publish("1.1.0");
  Script held = Reply(ch.latest(ch.manifest("1.1.0", "build 1.1.0", "Tarnwick-1.1.0")));
  held.held = true;
  // Takes the place of the manifest reply that publish() set up: the same manifest, but held.
  mirror.serve("/latest.json", held);
  start();
  std::thread periodic([&] { background(); });
  ASSERT_TRUE(mirror.waitAsked("/latest.json", 1, 30s));
  UpdateState s = updater->CheckNow();
  // The manual check gives back the state as it is, without "checking" and without an event, since
  // the periodic check already under way will bring the answer.
  EXPECT_EQ(s.Status, "idle");
  EXPECT_EQ(eventCount(), 0u);
  // The release comes before the join: the periodic check is blocked on this reply, and the thread
  // would not end without it.
  mirror.release("/latest.json");
  periodic.join();
  EXPECT_EQ(asked("/latest.json"), 1u);
}

TEST_F(UpdaterTest, CheckFailuresShowOnlyWhenTheUserAsked) {
  start();
  // Nothing is published yet, so the request for the manifest fails.
  EXPECT_EQ(updater->CheckNow().Status, "error");
  EXPECT_EQ(updater->State().Error,
            "Не удалось проверить обновления. Проверьте интернет и попробуйте позже");
  EXPECT_EQ(events.front(), "update checking");
  stage("1.1.0");
  publish("1.1.0");
  EXPECT_EQ(background().Status, "ready");
  mirror.drop("/latest.json");
  size_t before = eventCount();
  EXPECT_EQ(background().Status, "ready");  // a failed background check changes nothing
  EXPECT_EQ(eventCount(), before);
  // rfind with position 0 matches a prefix. The rest of the line is the error's own text and is
  // left open.
  EXPECT_TRUE(logs.back().rfind("Проверка обновлений: ", 0) == 0) << logs.back();
}

TEST_F(UpdaterTest, AFailedBackgroundDownloadHoldsTheNextOnesBackForHalfAnHour) {
  publish("1.1.0", false, Reply("", 500));
  start();
  background();
  ASSERT_TRUE(waitUntil([&] { return events.size() >= 3; }));
  // The failed download puts the state back to "available" instead of "error", as nobody was
  // waiting for it.
  EXPECT_EQ(events, (std::vector<std::string>{"update available", "update downloading",
                                              "update available"}));
  EXPECT_EQ(updater->State().Error, "");  // not shown
  // 29 minutes are still inside the half hour, so this check offers the build but starts no
  // download.
  ch.clock->advance(29min);
  EXPECT_EQ(background().Status, "available");
  // 29 + 2 = 31 minutes since the failure, so the next check may download again.
  ch.clock->advance(2min);
  // Had the check before started a download, this one would find it running, or add a third.
  EXPECT_EQ(background().Status, "available");
  ASSERT_TRUE(mirror.waitAsked("/Tarnwick-1.1.0", 2, 30s));
  updater->waitTasks();
  EXPECT_EQ(asked("/Tarnwick-1.1.0"), 2u);
}

TEST_F(UpdaterTest, ANewerBuildPublishedBeforeTheInstallIsTheOneInstalled) {
  data.write("update-bad", "1.1.0");  // no background download of the first offer
  publish("1.1.0");
  start();
  EXPECT_EQ(updater->CheckNow().Status, "available");
  // The offer the updater holds is now out of date. Install() has to fetch the manifest again to
  // learn of 1.2.0.
  publish("1.2.0");
  updater->Install();
  ASSERT_TRUE(waitUntil([&] { return quits == 1; }));
  EXPECT_EQ(swapsMade().at(0).version, "1.2.0");
  EXPECT_EQ(updater->State().Version, "1.2.0");
  EXPECT_TRUE(logged("Обновление: вместо 1.1.0 ставим более новую 1.2.0"));
}

// A staged file is checked again before the swap takes it: one changed since is dropped and the
// build is fetched afresh.
TEST_F(UpdaterTest, AStagedBuildIsVerifiedBeforeItIsInstalled) {
  stage("1.1.0");
  publish("1.1.0");
  start();
  EXPECT_EQ(updater->CheckNow().Status, "ready");
  // Changed after the check had already said "ready", so the signature beside it no longer fits
  // and trusting that earlier answer would install the wrong bytes.
  data.write("update/Tarnwick-1.1.0", "changed on disk");
  updater->Install();
  ASSERT_TRUE(waitUntil([&] { return quits == 1; }));
  auto made = swapsMade();
  ASSERT_EQ(made.size(), 1u);
  // The recording swap leaves the file where it is, so its content can be read here: it is the
  // fetched build, not the changed one.
  EXPECT_EQ(tryReadFile(made[0].file).value_or(""), "build 1.1.0");
  EXPECT_EQ(asked("/Tarnwick-1.1.0"), 1u);
}

TEST_F(UpdaterTest, AStagedBuildThatVerifiesIsInstalledWithoutADownload) {
  stage("1.1.0");
  publish("1.1.0");
  start();
  updater->CheckNow();
  updater->Install();
  ASSERT_TRUE(waitUntil([&] { return quits == 1; }));
  EXPECT_EQ(swapsMade().at(0).file, data.file("update/Tarnwick-1.1.0"));
  EXPECT_EQ(events.back(), "update installing");
  updater->waitTasks();
  // Counted after the tasks have ended: the manifest was asked for, the build itself was not.
  EXPECT_EQ(asked("/Tarnwick-1.1.0"), 0u);
}

// Linux deletes a file that is being written: Cleanup's sweep of the download folder must wait
// for a download in flight.
TEST_F(UpdaterTest, CleanupLeavesADownloadInFlight) {
  Script slow = Reply("build 1.1.0");
  // The body comes in pieces with pauses, which leaves time to run the cleanup while part of the
  // 11 bytes is still to come.
  slow.trickle = 4;
  slow.trickleEvery = 300ms;
  publish("1.1.0", false, slow);
  start();
  background();
  ASSERT_TRUE(mirror.waitAsked("/Tarnwick-1.1.0", 1, 30s));
  ch.clock->advance(1s);  // the next piece that arrives is reported
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& p : payloads) {
      auto o = ojson::DecodeObject(p);
      int64_t done = o.ok() ? ojson::Int64(*o, "done", 0) : 0;
      // 1 to 10 bytes: the part file has been begun and isn't complete. 0 or 11 would not prove
      // that a download is in flight.
      if (done > 0 && done < 11) return true;  // partly there
    }
    return false;
  }));
  // Called on the test's thread in the middle of the download, so it has to skip the sweep and
  // return rather than remove the part file.
  cleanupFiles(Context::background(), *ch.clock, data.file("Tarnwick"));
  EXPECT_TRUE(data.exists("update/Tarnwick-1.1.0.part"));
  // The same download still reaches "ready", so the cleanup did it no harm.
  ASSERT_TRUE(waitStatus("ready"));
}

// One state of the connection and one answer of the block service, with what should follow. Grants
// gives a token, NoBlocks succeeds with an empty token, Refuses returns an error. `reconnect` and
// `token` are what prepare hands to the swap; they are not compared for Refuses, where prepare
// fails.
struct BlockCase {
  const char* state;
  const char* mode;
  enum { Grants, NoBlocks, Refuses } service;
  bool swapFails;
  std::vector<std::string> calls;  // of the update block
  bool reconnect;
  std::string token;
  const char* status;  // at the end
};

class UpdateBlocks : public UpdaterTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(UpdateBlocks, TheSwapIsGuardedWhileTheVpnIsUp) {
  const BlockCase& c = GetParam();
  connect(c.state, c.mode);
  if (c.service == BlockCase::NoBlocks) block->token.clear();
  if (c.service == BlockCase::Refuses) block->refusal = Error("блокировка уже есть");
  if (c.swapFails) swapError = Error("нет места");
  stage("1.1.0");
  publish("1.1.0");
  start();
  updater->CheckNow();
  updater->Install();
  // Either end will do: a quit after a good swap, or an error. The block's calls are compared
  // right after, so a failed swap must have released the block before the error event is sent.
  ASSERT_TRUE(waitUntil([&] { return quits == 1 || events.back() == "update error"; }));
  EXPECT_EQ(updater->State().Status, c.status);
  EXPECT_EQ(block->calls(), c.calls);
  auto made = swapsMade();
  ASSERT_EQ(made.size(), 1u);
  if (c.service == BlockCase::Refuses) {
    // The refusal stops prepare, so the swap gets no Prepared and the staged build stays for
    // another try.
    EXPECT_FALSE(made[0].prepared);
    EXPECT_EQ(updater->State().Error, "Не удалось установить обновление: блокировка уже есть");
    EXPECT_TRUE(readStaged());
    return;
  }
  ASSERT_TRUE(made[0].prepared);
  EXPECT_EQ(made[0].prepared->reconnect, c.reconnect);
  EXPECT_EQ(made[0].prepared->token, c.token);
  // Compares two truths, so the line must be there for NoBlocks and must be absent in the other
  // cases.
  EXPECT_EQ(logged("Обновление: помощник Windows не поддерживает временную блокировку"),
            c.service == BlockCase::NoBlocks);
  if (c.swapFails) {
    EXPECT_EQ(updater->State().Error, "Не удалось установить обновление: нет места");
    EXPECT_TRUE(logged("Обновление: не удалось установить: нет места"));
    EXPECT_TRUE(readStaged());  // kept for the next start
  }
}

// The block is asked for in "connected" and "reconnecting". "connecting" asks for none but still
// wants to reconnect after the restart; "disconnected" wants neither. An empty token doesn't stop
// the install.
INSTANTIATE_TEST_SUITE_P(
    Updater, UpdateBlocks,
    ::testing::Values(
        BlockCase{"disconnected", "proxy", BlockCase::Grants, false, {}, false, "", "installing"},
        BlockCase{"connecting", "tun", BlockCase::Grants, false, {}, true, "", "installing"},
        BlockCase{"connected",
                  "proxy",
                  BlockCase::Grants,
                  false,
                  {"begin /core/xray proxy"},
                  true,
                  "tok",
                  "installing"},
        BlockCase{"reconnecting",
                  "tun",
                  BlockCase::Grants,
                  false,
                  {"begin /core/xray tun"},
                  true,
                  "tok",
                  "installing"},
        BlockCase{"connected",
                  "tun",
                  BlockCase::NoBlocks,
                  false,
                  {"begin /core/xray tun"},
                  true,
                  "",
                  "installing"},
        BlockCase{"connected",
                  "tun",
                  BlockCase::Refuses,
                  false,
                  {"begin /core/xray tun"},
                  false,
                  "",
                  "error"},
        // A failed swap releases the block at once.
        BlockCase{"connected",
                  "proxy",
                  BlockCase::Grants,
                  true,
                  {"begin /core/xray proxy", "end tok"},
                  true,
                  "tok",
                  "error"}));

// The arguments the run was started with decide whether a mandatory build marked as bad may be
// forced once more.
struct ForcedBad {
  std::vector<std::string> args;
  size_t installs;  // forced installs over two checks
};

class ForcedBadBuilds : public UpdaterTest, public ::testing::WithParamInterface<ForcedBad> {};

// A mandatory build that was rolled back is forced again once, and the run restored after that
// second try does not force it a third time.
TEST_P(ForcedBadBuilds, AreNotReinstalledOverAndOver) {
  args = GetParam().args;
  data.write("update-bad", "1.1.0");
  publish("1.1.0", true);
  swapError = Error("нет места");  // the run goes on after each try
  start();
  // The install runs as a task, so each round waits for it to end before the next check. Two
  // rounds show that a try already made in this run is not repeated: one install, not two.
  for (int i = 0; i < 2; i++) {
    background();
    updater->waitTasks();
  }
  auto made = swapsMade();
  ASSERT_EQ(made.size(), GetParam().installs);
  // The mark for the next run is passed on alone: "--update-rollback" from this run's own
  // arguments is not handed over with it.
  for (const auto& s : made) EXPECT_EQ(s.passOn, std::vector<std::string>{"--update-retry"});
}

// A plain run and one restored by a rollback get one try each. A restored run that also carries
// "--update-retry" has had its second try and gets none.
INSTANTIATE_TEST_SUITE_P(Updater, ForcedBadBuilds,
                         ::testing::Values(ForcedBad{{}, 1}, ForcedBad{{"--update-rollback"}, 1},
                                           ForcedBad{{"--update-rollback", "--update-retry"}, 0}));

TEST_F(UpdaterTest, ABuildRolledBackIsNeverFetchedInTheBackground) {
  data.write("update-bad", "1.1.0");
  publish("1.1.0");
  start();
  EXPECT_EQ(background().Status, "available");
  // Waiting first makes the zero below mean that no download was started, not that it was still on
  // its way.
  updater->waitTasks();
  EXPECT_EQ(asked("/Tarnwick-1.1.0"), 0u);
}

TEST_F(UpdaterTest, SkippingAMandatoryOfferDoesNothing) {
  publish("1.1.0", true);
  swapError = Error("нет места");
  start();
  background();
  // The forced install fails through `swapError`, so the run goes on. Skip() comes after that try
  // is over and the offer is still standing.
  ASSERT_TRUE(waitStatus("error"));
  updater->Skip();
  EXPECT_FALSE(updater->State().Skipped);
  EXPECT_EQ(skipped, "");
}

TEST_F(UpdaterTest, ASkippedVersionStaysSkipped) {
  data.write("update-bad", "1.1.0");  // no background download of the first offer
  publish("1.1.0");
  start();
  updater->CheckNow();
  updater->Skip();
  EXPECT_TRUE(updater->State().Skipped);
  EXPECT_EQ(skipped, "1.1.0");
  // A new check reads the stored version back through `skippedVersion`, so the skip outlives the
  // check in which it was made.
  EXPECT_TRUE(updater->CheckNow().Skipped);
  publish("1.2.0");
  // The stored version is still 1.1.0, which doesn't match the new offer, so 1.2.0 is shown as
  // usual.
  EXPECT_FALSE(updater->CheckNow().Skipped);
}

TEST_F(UpdaterTest, TheReleaseHistory) {
  Manifest m = ch.manifest("1.1.0", "build 1.1.0");
  m.History = {{"1.0.0", "2025-01-01T00:00:00Z", "первая"}};
  mirror.serve("/latest.json", Reply(ch.latest(m)));
  start();
  auto notes = updater->Releases();
  ASSERT_TRUE(notes.ok()) << notes.error().text();
  // Checked before front(), which is undefined on an empty list. The first entry is the manifest's
  // own version; 1.0.0 comes from its History.
  ASSERT_GE(notes->size(), 1u);
  EXPECT_EQ(notes->front().Version, "1.1.0");
  mirror.drop("/latest.json");
  // The list read a moment ago isn't given out again: without the manifest the call fails.
  EXPECT_FALSE(updater->Releases().ok());
}

}  // namespace
}  // namespace tw::update
