/*
 * Checks the engine's published state, the events that carry it and the log behind it. The fixture
 * opens a store in a temporary folder, builds an engine on it and records what the engine sends,
 * so a test can make an edit and then compare the Snapshot with the event payloads. Edits belong
 * to a generation handed out by begin: a newer begin makes the older number stale, while 0 stands
 * outside this order. The log tests work on Log alone, with files prepared at chosen sizes, and
 * compare the file on disk with the lines kept in memory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "engine/doubles.h"
#include "engine/engine.h"
#include "engine/internals.h"
#include "engine/servers.h"
#include "engine/stages.h"
#include "support/support.h"

namespace tw::engine {
namespace {

namespace fs = std::filesystem;
using testing::EngineInternals;
using testing::FakeGuard;
using testing::RecordingSink;

// The order of the members matters: the folder exists before the environment variable names it,
// and both are in place before SetUp opens the store.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = store::Store::Open();
    engine_ =
        Engine::New(*store_, sink_.sink(), guard_, Options{data_.path() + "/logs/tarnwick.log"})
            .value();
    // The engine needs the sink to be created, so the sink can learn of the engine only
    // afterwards.
    sink_.attach(engine_.get());
  }
  // Detaches the sink while the engine still exists, so that no pointer to a destroyed engine
  // stays in it.
  void TearDown() override { sink_.attach(nullptr); }

  testsupport::TempDir data_;
  testsupport::ScopedEnv dataDir_{"TARNWICK_DATA_DIR", data_.path()};
  RecordingSink sink_;
  std::shared_ptr<FakeGuard> guard_ = std::make_shared<FakeGuard>();
  std::unique_ptr<store::Store> store_;
  // Declared after the store it was built on, and so destroyed before it.
  std::unique_ptr<Engine> engine_;
};

TEST_F(EngineTest, CreatedDisconnectedWithTheStoredMode) {
  // The mode is written straight to the store, and the second engine is made afterwards, so the
  // mode it shows can only come from reading the settings at creation.
  store_->UpdateSettings([](store::Settings& s) { s.Mode = "tun"; });
  auto e = Engine::New(*store_, sink_.sink(), nullptr, Options{data_.path() + "/x.log"}).value();
  auto s = e->Snapshot();
  EXPECT_EQ(ToText(s.Conn), "disconnected");
  EXPECT_EQ(s.Mode, "tun");
  EXPECT_EQ(s.SocksPort, 0);
  // The sink serves the fixture's engine and this one, so the check covers both creations.
  EXPECT_TRUE(sink_.events().empty()) << "creation sends nothing";
}

TEST_F(EngineTest, StaleGenerationsAreDropped) {
  auto [ctx1, g1] = engine_->begin();
  // The second begin cancels the context of the first and raises the number by one, which makes g1
  // stale for the checks below.
  auto [ctx2, g2] = engine_->begin();
  EXPECT_EQ(g2, g1 + 1);
  EXPECT_TRUE(ctx1.cancelled());
  EXPECT_FALSE(ctx2.cancelled());

  sink_.clear();
  // A stale edit is refused by the return value, and the checks after it show that it also leaves
  // no event, no state change and no log line.
  EXPECT_FALSE(
      EngineInternals::update(*engine_, g1, [](Snapshot& s) { s.Conn = Conn::Connected; }));
  engine_->stage(g1, "Запускаем VPN");
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_EQ(engine_->Snapshot().Conn, Conn::Disconnected);
  EXPECT_EQ(engine_->log().Text().find("Запускаем VPN"), std::string::npos);

  engine_->stage(g2, "Запускаем VPN");
  EXPECT_EQ(engine_->Snapshot().Stage, "Запускаем VPN");
  EXPECT_NE(engine_->log().Text().find(" · Запускаем VPN"), std::string::npos);

  // Generation 0 applies whatever task runs, also after a newer begin.
  engine_->begin();
  EXPECT_TRUE(EngineInternals::update(*engine_, 0, [](Snapshot& s) { s.PingMs = 42; }));
  EXPECT_EQ(engine_->Snapshot().PingMs, 42);
  auto names = sink_.names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "state");
}

TEST_F(EngineTest, EachStateEventCarriesTheStateOfItsOwnEdit) {
  auto [ctx, g] = engine_->begin();
  sink_.clear();
  EngineInternals::update(*engine_, g, [](Snapshot& s) { s.Conn = Conn::Connecting; });
  EngineInternals::update(*engine_, g, [](Snapshot& s) {
    s.Conn = Conn::Connected;
    s.Fatal = true;
  });
  // If the payload were read from the live state at sending time, both events could say
  // "connected"; each must hold what its own edit left.
  auto ev = sink_.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_NE(ev[0].json.find("\"conn\":\"connecting\""), std::string::npos);
  EXPECT_NE(ev[1].json.find("\"conn\":\"connected\""), std::string::npos);
  // The first letter is left out so that the search finds the key in either case.
  EXPECT_EQ(ev[1].json.find("atal"), std::string::npos) << "Fatal is never published";
}

TEST_F(EngineTest, StatePayloadHasItsKeysInOrder) {
  auto text = ojson::Encode(ToJson(Snapshot{}));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\"conn\":\"disconnected\",\"stage\":\"\",\"error\":\"\",\"activeKey\":\"\","
            "\"activeName\":\"\",\"fellBackFrom\":\"\",\"shaky\":false,\"connectedAt\":0,"
            "\"pingMs\":0,\"exit\":null,\"killSwitchOn\":false,\"tunFailed\":false,"
            "\"tunUp\":false,\"mode\":\"\",\"httpPort\":0,\"socksPort\":0}");
  Snapshot s;
  s.Exit = probe::ExitInfo{"203.0.113.7", "NL", "Нидерланды, Амстердам"};
  auto withExit = ojson::Encode(ToJson(s));
  ASSERT_TRUE(withExit.ok());
  EXPECT_NE(withExit->find("\"exit\":{\"ip\":\"203.0.113.7\",\"countryCode\":\"NL\","
                           "\"location\":\"Нидерланды, Амстердам\"}"),
            std::string::npos);
}

// The state goes first and the settings second, for a mode change as for any other setting tried
// here.
TEST_F(EngineTest, UpdateSettingsSendsStateThenSettings) {
  sink_.clear();
  auto next = engine_->UpdateSettings([](store::Settings& s) { s.KillSwitch = true; });
  EXPECT_TRUE(next.KillSwitch);
  ASSERT_EQ(sink_.names(), (std::vector<std::string>{"state", "settings"}));
  EXPECT_NE(sink_.events()[1].json.find("\"killSwitch\":true"), std::string::npos);

  sink_.clear();
  engine_->UpdateSettings([](store::Settings& s) { s.Mode = "tun"; });
  EXPECT_EQ(sink_.names(), (std::vector<std::string>{"state", "settings"}));
  // The mode lives in the settings and in the state, and one call has to change both.
  EXPECT_EQ(engine_->Snapshot().Mode, "tun");
  EXPECT_TRUE(engine_->Settings().Mode == "tun");
}

TEST_F(EngineTest, EventsAreNeverSentUnderTheStateLockFromManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // A begin on one thread can make a generation read by another stale before its stage call,
        // so the number of stage events varies between runs.
        if (i % 10 == 0) engine_->begin();
        EngineInternals::update(*engine_, 0, [&](Snapshot& s) { s.PingMs = t * 100 + i; });
        engine_->stage(engine_->generation(), "шаг");
        if (i % 25 == 0)
          engine_->UpdateSettings([](store::Settings& s) { s.ShowTech = !s.ShowTech; });
      }
    });
  for (auto& th : threads) th.join();
  // The updates under generation 0 alone account for 4 x 50 = 200 events; the settings updates add
  // more, so the bound holds even if stages are dropped.
  EXPECT_GT(sink_.events().size(), 200u);
}

// Writes always fail, as on a full disk.
class FullDisk : public store::Files {
 public:
  ReadResult Read(const std::string&) override { return {}; }
  Status Write(const std::string&, std::string_view) override {
    // The log line must repeat this text after its own opening words, which the test below checks.
    return Error("не удалось записать state.json: нет места на диске");
  }
  // Renaming succeeds, so the failure comes from writing alone.
  Status Rename(const std::string&, const std::string&) override { return okStatus(); }
  void Pause(std::chrono::milliseconds) override {}
};

TEST_F(EngineTest, AFailedSaveOfTheSettingsReachesTheLog) {
  store::Options o;
  o.path = data_.path() + "/state.json";
  // Only the store works through this object; the engine's log still goes to a real file in the
  // temporary folder.
  o.files = std::make_shared<FullDisk>();
  auto failing = store::Store::Open(o);
  auto e = Engine::New(*failing, sink_.sink(), nullptr, Options{data_.path() + "/e.log"}).value();
  auto next = e->UpdateSettings([](store::Settings& s) { s.AutoConnect = true; });
  EXPECT_TRUE(next.AutoConnect) << "the change stays in memory";
  EXPECT_NE(e->log().Text().find(
                " Настройки не сохранены: не удалось записать state.json: нет места на диске"),
            std::string::npos)
      << e->log().Text();
}

TEST_F(EngineTest, StageTextsArePublishedAndLoggedWithTheDot) {
  auto [ctx, g] = engine_->begin();
  for (const char* text : {stages::kRefreshing, stages::kStarting, stages::kWaitingGuard,
                           stages::kCreatingAdapter, stages::kCheckingInternet}) {
    sink_.clear();
    engine_->stage(g, text);
    ASSERT_EQ(sink_.names(), std::vector<std::string>{"state"});
    EXPECT_NE(sink_.events()[0].json.find(std::string("\"stage\":\"") + text + "\""),
              std::string::npos);
    std::string log = engine_->log().Text();
    // The text has no line break at its end, so the last line starts after the last one found;
    // with a single line rfind gives npos and adding 1 wraps to 0. The 13 skips the time, twelve
    // characters, and a space.
    EXPECT_EQ(log.substr(log.rfind('\n') + 1 + 13), std::string("· ") + text);
  }
}

TEST_F(EngineTest, TheRouteSignatureWeighsTheChosenPacksInForceAndNothingTheCoreDoesNotSee) {
  routes::Config none;
  routes::Config withPack;
  withPack.Packs = {routes::BuiltinPacks().front().ID};
  routes::Config withOffSet = withPack;
  withOffSet.Sets.push_back({"my1", "Мой набор", "", "", "block", false, false, "a.example", ""});
  routes::Config renamedOn = withOffSet;
  // While off, the set must not alter the signature; turned on, it must.
  renamedOn.Sets[0].On = true;
  routes::Config renamedOnAgain = renamedOn;
  // Only the name differs from the configuration before, and the signature must stay the same,
  // since a new name alone changes no routing.
  renamedOnAgain.Sets[0].Name = "Другое имя";

  EXPECT_NE(engine_->RouteSignature(none), engine_->RouteSignature(withPack));
  EXPECT_EQ(engine_->RouteSignature(withPack), engine_->RouteSignature(withOffSet));
  EXPECT_NE(engine_->RouteSignature(withOffSet), engine_->RouteSignature(renamedOn));
  EXPECT_EQ(engine_->RouteSignature(renamedOn), engine_->RouteSignature(renamedOnAgain));
  EXPECT_EQ(engine_->RouteSignature(withPack), withPack.Signature(routes::BuiltinPacks()));
}

TEST(DisplayName, NameOrAddress) {
  model::ServerConfig s;
  s.Address = "203.0.113.1";
  // A name of blanks counts as no name.
  s.Name = "  ";
  EXPECT_EQ(displayName(s), "203.0.113.1");
  s.Name = "Нидерланды";
  EXPECT_EQ(displayName(s), "Нидерланды");
}

// The engine log.

std::string slurp(const std::string& p) {
  // Binary mode keeps the carriage returns that the log tests check; a file that cannot be opened
  // reads as an empty string.
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void makeFile(const std::string& p, size_t size) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream f(p, std::ios::binary);
  f << std::string(size, 'x');
}

TEST(EngineLog, LinesHaveTimeOfDayAndCrLf) {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/logs/tarnwick.log";
  fs::create_directories(dir.path() + "/logs");
  Log log(path);
  log.Add("Tarnwick Rarid 0.1.0, ядро 4.34.0");
  // The log is still open at this point, so a line has to be in the file by the time Add returns.
  std::string file = slurp(path);
  EXPECT_TRUE(std::regex_match(
      file, std::regex(R"(\d\d:\d\d:\d\d\.\d{3} Tarnwick Rarid 0\.1\.0, ядро 4\.34\.0\r\n)")))
      << file;
  // In memory the last line has no ending, so the two texts differ by the final two bytes.
  EXPECT_EQ(log.Text(), file.substr(0, file.size() - 2));
}

// A link planted in the log's place is not followed: the file it names stays as it was and
// the log lives in memory only.
TEST(EngineLog, ALinkInTheFilesPlaceIsNotFollowed) {
  testsupport::TempDir dir;
  fs::create_directories(dir.path() + "/logs");
  dir.write("elsewhere", "не трогать");
  fs::create_symlink(dir.file("elsewhere"), dir.path() + "/logs/tarnwick.log");
  Log log(dir.path() + "/logs/tarnwick.log");
  log.Add("строка");
  EXPECT_EQ(dir.read("elsewhere"), "не трогать");
  // The link itself must also survive: it is neither replaced by a file nor removed.
  EXPECT_TRUE(fs::is_symlink(dir.path() + "/logs/tarnwick.log"));
  EXPECT_NE(log.Text().find("строка"), std::string::npos);
}

TEST(EngineLog, RingKeepsTheLast600Lines) {
  // An empty path gives a log that lives in memory alone.
  Log log("");
  for (int i = 1; i <= 601; ++i) log.Add("строка " + std::to_string(i));
  std::string text = log.Text();
  // The line break in the search keeps "строка 10" and "строка 100" from matching.
  EXPECT_EQ(text.find("строка 1\n"), std::string::npos);
  EXPECT_EQ(text.substr(13, text.find('\n') - 13), "строка 2");
  // The 600 lines are joined by 599 breaks.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 599);
  EXPECT_NE(text.find("строка 601"), std::string::npos);
}

TEST(EngineLog, RotatesOnlyAboveTwoMebibytes) {
  struct Case {
    size_t size;
    bool rotated;
  } cases[] = {{2097152, false}, {2097153, true}};
  // The first size is exactly 2 x 1024 x 1024 and must stay; one byte more must rotate. The
  // ten-byte older file tells whether it was replaced or left alone.
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    std::string path = dir.path() + "/logs/tarnwick.log";
    makeFile(path + ".1", 10);
    makeFile(path, c.size);
    Log log(path);
    log.Add("после запуска");
    EXPECT_EQ(fs::exists(path + ".1") && fs::file_size(path + ".1") == c.size, c.rotated) << c.size;
    if (c.rotated) {
      // After rotation the new file holds just the one added line.
      EXPECT_LT(fs::file_size(path), 100u);
    } else {
      EXPECT_GT(fs::file_size(path), c.size);
      EXPECT_EQ(fs::file_size(path + ".1"), 10u);
    }
  }
}

TEST(EngineLog, FileStopsAtFourMebibytesButTheRingGoesOn) {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/logs/tarnwick.log";
  // Exactly at the rotation limit, so the file is continued and not moved aside.
  makeFile(path, 2097152);
  Log log(path);
  std::string big(1024 * 1024, 'y');
  // Each line adds 15 bytes of time and line ending, so the second starts a little above 3 MiB and
  // ends 30 bytes past the 4 MiB cap.
  log.Add(big);  // 2 MiB + 1 MiB
  log.Add(big);  // 4 MiB + a little: still under the cap when it started
  size_t afterCap = fs::file_size(path);
  EXPECT_GT(afterCap, 4194304u);
  // Now the file is past the cap, so the line goes to memory only.
  log.Add("больше не пишется");
  EXPECT_EQ(fs::file_size(path), afterCap);
  EXPECT_NE(log.Text().find("больше не пишется"), std::string::npos);
}

TEST(EngineLog, LineStartingJustBelowTheCapIsWrittenWhole) {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/logs/tarnwick.log";
  makeFile(path, 2000000);
  Log log(path);
  // The 15 is the 13 bytes of time and space plus the two of the line ending, so 2,000,000 +
  // 2,194,288 + 15 gives one byte less than 4 MiB.
  log.Add(std::string(4194303 - 2000000 - 15, 'z'));  // brings the file to 4,194,303 bytes
  ASSERT_EQ(fs::file_size(path), 4194303u);
  log.Add("последняя");
  size_t size = fs::file_size(path);
  // Nine Cyrillic letters take 18 bytes. The size is tested before a line is written and not
  // after, so the file may end past the cap by one line.
  EXPECT_EQ(size, 4194303u + 13 + 18 + 2);
  log.Add("не пишется");
  EXPECT_EQ(fs::file_size(path), size);
}

TEST(EngineLog, UnopenableFileKeepsTheRing) {
  testsupport::TempDir dir;
  fs::create_directories(dir.path() + "/logs/tarnwick.log");  // a folder in its place
  // The constructor gives no error for a path it cannot open; the log simply works without a file.
  Log log(dir.path() + "/logs/tarnwick.log");
  log.Add("в памяти");
  EXPECT_NE(log.Text().find("в памяти"), std::string::npos);
}

}  // namespace
}  // namespace tw::engine
