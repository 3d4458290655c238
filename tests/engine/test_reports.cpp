// Error reports: the masking of every text that leaves the machine, the report's contents, its
// delivery to loopback collectors, the throttle on a manual clock and the queue of reports that
// wait for a collector.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/doubles.h"
#include "engine/engine.h"
#include "engine/hub.h"
#include "engine/hubkit.h"
#include "engine/internals.h"
#include "engine/log.h"
#include "engine/reports.h"
#include "support/collector.h"
#include "support/random_record.h"
#include "support/support.h"
#include "util/base64.h"
#include "util/clock.h"
#include "util/gzip.h"
#include "util/random.h"
#include "util/text.h"

namespace tw::engine {
namespace {

using namespace std::chrono_literals;
using testsupport::Collector;
using testsupport::DeadPort;

struct MaskCase {
  const char* given;
  const char* sent;
};

TEST(ScrubLog, MasksWhatWouldNameTheUserOrOpenTheirServers) {
  const MaskCase cases[] = {
      // Web addresses keep scheme and host (with its port) only.
      {"GET https://example.com/ ok", "GET https://example.com ok"},
      {"GET https://example.com ok", "GET https://example.com ok"},
      {"https://example.com/a", "https://example.com/…"},
      {"https://panel.example.com/sub/Tk7fQ2?token=s3cr3t&x=1", "https://panel.example.com/…"},
      {"https://example.com?token=s3cr3t", "https://example.com/…"},
      {"HTTP://Example.com:8443/x", "http://Example.com:8443/…"},
      {"at https://user:pa55@panel.example:8443 ok", "at https://panel.example:8443/… ok"},
      {"\"https://example.com/p\" and 'http://b.example/q'",
       "\"https://example.com/…\" and 'http://b.example/…'"},
      // Share links and the program's own links go whole.
      {"vless://0f1e2d3c@1.2.3.4:443?security=tls#Мой сервер", "<ссылка скрыта> сервер"},
      {"ss://YWVzLTI1Ni1nY206cGFzcw@host:8388 end", "<ссылка скрыта> end"},
      {"open tarnwick://add/https://panel.example/sub/x", "open <ссылка скрыта>"},
      {"SOCKS5://u:p@127.0.0.1:1080", "<ссылка скрыта>"},
      // Identifiers, mail, tokens.
      {"id 123e4567-e89b-12d3-a456-426614174000.", "id <uuid>."},
      {"пишите ivan.petrov@example.ru", "пишите <почта>"},
      {"key: abcdefghijklmnopqrstuvwxyz0123456789 end", "key: <скрыто> end"},
      {"short abcdefghijklmnopqrstuvwxyz01234 stays",
       "short abcdefghijklmnopqrstuvwxyz01234 stays"},
      // Addresses keep their first parts, also inside a masked web address.
      {"dial 10.20.30.40:443", "dial 10.20.x.x:443"},
      {"http://10.20.30.40:8080/sub/x", "http://10.20.x.x:8080/…"},
      {"via 2001:db8:85a3::8a2e:370:7334", "via 2001:db8:…"},
      {"10:14:55.123 core started", "10:14:….123 core started"},
      // The user's folder name.
      {R"(C:\Users\someone\AppData\Local)", R"(C:\Users\<user>\AppData\Local)"},
      {"open /home/someone/.local/share/Tarnwick/state.json",
       "open /home/<user>/.local/share/Tarnwick/state.json"},
      // Paths and a trace's frames tell where: only a long name inside a path goes.
      {"/home/someone/Programs/Tarnwick/Tarnwick(_ZN2tw3app12_GLOBAL__N_113onFatalSignalEi+0x2d)"
       "[0x55d5c1a2b3c4]",
       "/home/<user>/Programs/Tarnwick/Tarnwick(_ZN2tw3app12_GLOBAL__N_113onFatalSignalEi+0x2d)"
       "[0x55d5c1a2b3c4]"},
      {"/tmp/abcdefghijklmnopqrstuvwxyz0123456789/x", "/tmp/<скрыто>/x"},
      // A token is no path or symbol for having a slash or the symbols' prefix.
      {"key ab/cdefghijklmnopqrstuvwxyz0123456789+/==", "key <скрыто>"},
      {"key /AbCdEfGhIjKlMnOpQrStUvWxYz0123456789", "key <скрыто>"},
      {"(_ZN2tw3appabcdefghijklmnopqrstuvwxyz) (g_main_context_dispatch_unlocked+0x1d end",
       "(<скрыто>) (<скрыто> end"},
      {"libglib-2.0.so.0(g_main_context_dispatch_unlocked+0x1d)[0x7f]",
       "libglib-2.0.so.0(g_main_context_dispatch_unlocked+0x1d)[0x7f]"},
      {"x(_ZN2tw6engine7Session9connectEv_abcdefgh.cold+0x5)",
       "x(_ZN2tw6engine7Session9connectEv_abcdefgh.cold+0x5)"},
      {"nothing to hide here", "nothing to hide here"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubLog(c.given), c.sent) << c.given;
}

TEST(ScrubLog, MasksTitlesInReportsToo) {
  // A title carries the core's last output lines and folder paths.
  testing::HubKit kit;
  Hooks hooks;
  testing::FixedFacts facts;
  const ReportEndpoints collectors;
  const probe::Endpoints probes;
  Reports reports(kit.hub, hooks, facts, collectors, probes, kit.data.file("q.json"));
  std::string secret = "vless://0f1e2d3c@203.0.113.5:443";
  ErrorReport r = reports.buildReport(
      reportKind::kCoreCrash,
      coreCrashTitle(false, "xray: failed " + secret + R"( in C:\Users\ivan\core)"), "log");
  EXPECT_EQ(r.Title,
            R"(Ядро завершилось само xray: failed <ссылка скрыта> in C:\Users\<user>\core)");
  // Cut after masking, by characters: a long title keeps 200 of them, whole.
  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  r = reports.buildReport(reportKind::kOther, repeat("слово ", 40), "log");
  EXPECT_EQ(r.Title, repeat("слово ", 33) + "сл");
}

TEST(Tail, KeepsTheLastBytesFromALineStart) {
  struct Case {
    std::string text;
    size_t n;
    std::string kept;
  } cases[] = {
      {"a\nbc", 3, "bc"},
      {"abc\n", 2, "c\n"},
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"one\ntwo\nthree", 9, "three"},
      {"abcdef", 4, "cdef"},
  };
  for (const auto& c : cases) EXPECT_EQ(tail(c.text, c.n), c.kept) << c.text << " " << c.n;
}

TEST(ReportResult, SortsEveryAnswer) {
  const std::string collector = "https://127.0.0.1:9/api/desktop/report";
  struct Case {
    int status;
    bool final;
    const char* error;  // empty: success
    bool refused;
  } cases[] = {
      {200, true, "", false},
      {204, true, "", false},
      {500, false, "ответ 500", false},
      {503, false, "ответ 503", false},
      {404, false, "ответ 404", false},
      {405, false, "ответ 405", false},
      {429, true, "панель просит подождать: 429", false},
      {403, true, "панель отказала: 403", true},
      {400, true, "панель отказала: 400", true},
      {201, true, "панель отказала: 201", true},
      {301, true, "панель отказала: 301", true},
      {101, true, "панель отказала: 101", true},
  };
  for (const auto& c : cases) {
    auto out = reportResult(c.status, std::nullopt, collector);
    EXPECT_EQ(out.final, c.final) << c.status;
    EXPECT_EQ(out.error ? out.error->text() : "", c.error) << c.status;
    EXPECT_EQ(out.error && isPanelRefused(*out.error), c.refused) << c.status;
  }
  auto out =
      reportResult(0, Error("запрос к https://127.0.0.1:9: connection refused", "x"), collector);
  EXPECT_FALSE(out.final);
  EXPECT_EQ(out.error->text(), "connection refused");
}

// The report packed for the header, unpacked again.
ErrorReport unpack(const std::string& header) {
  auto gz = base64::decode(header, base64::Alphabet::Url, false);
  EXPECT_TRUE(gz.has_value());
  auto json = gzip::decompress(gz.value_or(""));
  EXPECT_TRUE(json.ok());
  auto doc = ojson::Decode(json.valueOr(""));
  EXPECT_TRUE(doc.ok());
  auto r = ErrorReportFromJson(doc.ok() ? *doc : ojson::Value());
  EXPECT_TRUE(r.ok());
  return r.valueOr(ErrorReport{});
}

// Every member of the report's table read back from the text it is sent as.
TEST(ReportJson, EveryMemberOfTheTableReadsBack) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    testsupport::ExpectRoundTrip(testsupport::RandomRecord(seed).make<ErrorReport>());
    testsupport::RandomRecord random(seed);
    auto once =
        ErrorReportFromJson(ojson::Decode(EncodeReport(random.make<ErrorReport>())).value());
    ASSERT_TRUE(once.ok());
    auto twice = ErrorReportFromJson(ojson::Decode(EncodeReport(*once)).value());
    ASSERT_TRUE(twice.ok());
    EXPECT_EQ(*twice, *once);
  }
}

TEST(ReportHeader, HalvesTheLogUntilTheValueFits) {
  ErrorReport r;
  r.Kind = "other";
  // Hex of random bytes packs to about half its size: far over the cap at first.
  for (int i = 0; i < 40; ++i) r.Log += hexEncode(randomBytes(400)) + "\n";
  auto packed = encodeReportHeader(r);
  ASSERT_TRUE(packed.ok());
  EXPECT_LE(packed->size(), 7000u);
  EXPECT_EQ(packed->find_first_of("+/="), std::string::npos);
  ErrorReport back = unpack(*packed);
  EXPECT_FALSE(back.Log.empty());
  EXPECT_LT(back.Log.size(), r.Log.size() / 2);
  EXPECT_TRUE(endsWith(r.Log, back.Log));

  // Nothing left to cut: the value goes as it is.
  ErrorReport noLog;
  noLog.Extra = hexEncode(randomBytes(8000));
  packed = encodeReportHeader(noLog);
  ASSERT_TRUE(packed.ok());
  EXPECT_GT(packed->size(), 7000u);
  EXPECT_EQ(unpack(*packed).Extra, noLog.Extra);
}

// A capability on a hub of its own, with a manual clock, loopback collectors and a queue file
// in a temporary data folder.
class ReportsTest : public ::testing::Test {
 protected:
  ReportsTest() {
    hooks_.ClientName = "tarnwick-desktop";
    hooks_.ClientVersion = "1.2.3";
    facts_.core = "25.1.1";
    facts_.os = "6.1.0";
    facts_.device = "hw-0123456789";
    facts_.mode = "normal";
    facts_.type = "wifi";
    endpoints_.collectors = {first_.url("/api/desktop/report"), second_.url("/api/desktop/report")};
    endpoints_.fallback = fallback_.url("/desktop-report");
  }
  ~ReportsTest() override {
    if (reports_) reports_->shutdown();
  }
  Reports& reports() {
    if (!reports_)
      reports_ = std::make_unique<Reports>(hub_, hooks_, facts_, endpoints_, probes_, queuePath());
    return *reports_;
  }
  // A new capability over the same queue file, as after a restart.
  void restart() {
    reports_->shutdown();
    reports_.reset();
  }
  std::string queuePath() const { return data_.file("pending-reports.json"); }
  // Sends one report and waits until its task and any flush it started ended.
  void report(std::string_view title, std::string_view log = "строка журнала") {
    reports().ReportError(reportKind::kConnectFailed, title, log);
    reports().waitIdle();
  }
  std::vector<std::string> titlesQueued() {
    std::vector<std::string> out;
    for (const auto& e : reports().loadQueue()) out.push_back(e.report.Title);
    return out;
  }
  bool logged(std::string_view line) const { return contains(log_.Text(), line); }
  void connectedThrough(int socksPort) {
    testing::EngineInternals::update(hub_, 0, [&](Snapshot& s) {
      s.Conn = Conn::Connected;
      s.SocksPort = socksPort;
    });
  }
  std::string host(const Collector& c) const { return "127.0.0.1:" + std::to_string(c.port()); }

  testing::HubKit kit_;
  testsupport::TempDir& data_ = kit_.data;
  Log& log_ = kit_.log;
  ManualClock& clock_ = kit_.clock;
  Hub& hub_ = kit_.hub;
  Hooks hooks_;
  testing::FixedFacts facts_;
  Collector first_, second_, fallback_;
  ReportEndpoints endpoints_;
  probe::Endpoints probes_;
  std::unique_ptr<Reports> reports_;
};

TEST_F(ReportsTest, TheReportSaysWhatItShouldAndNothingSecret) {
  hooks_.ReportGuard = [] { return std::make_pair(std::string("1.4.0"), int64_t{9}); };
  hooks_.ReportExtra = [] {
    return std::string("guard: token a1b2c3d4e5f6a7b8c9d0a1b2c3d4e5f6a7b8 for ivan@example.ru");
  };
  report("Не удалось подключиться <через https://panel.example/sub/Tk7f?t=1>",
         "09:00:01.000 · Запускаем VPN\n09:00:02.500 dial 10.20.30.40:443 & "
         "vless://0f1e2d3c@203.0.113.5:443 failed");
  auto got = first_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/api/desktop/report");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].header("Content-Encoding"), "gzip");
  EXPECT_EQ(got[0].header("User-Agent"), "tarnwick-desktop/1.2.3");
  EXPECT_EQ(got[0].body,
            R"({"v":1,"client":"tarnwick-desktop","version":"1.2.3","channel":"","core":"25.1.1",)"
            R"("guard":"1.4.0","guardProto":9,"os":"6.1.0","hwid":"hw-0123456789",)"
            R"("kind":"connect_failed","title":"Не удалось подключиться \u003cчерез )"
            R"(https://panel.example/…\u003e","mode":"proxy","netMode":"open","netType":"wifi",)"
            R"("at":1700000000,"log":"09:00:….000 · Запускаем VPN\n09:00:….500 dial )"
            R"(10.20.x.x:443 \u0026 \u003cссылка скрыта\u003e failed","extra":"guard: token )"
            R"(\u003cскрыто\u003e for \u003cпочта\u003e"})");
  EXPECT_TRUE(second_.received().empty());
  EXPECT_TRUE(fallback_.received().empty());
  EXPECT_TRUE(logged("Отчёт об ошибке отправлен (" + host(first_) + ")"));
  EXPECT_FALSE(data_.exists("pending-reports.json"));
}

TEST_F(ReportsTest, OptionalFieldsAreLeftOutAndTheEngineLogStandsInForNone) {
  facts_.core = facts_.os = facts_.device = facts_.mode = facts_.type = "";
  log_.Add("first line from 192.168.10.20");
  report("Тихий отчёт", "");
  ASSERT_EQ(first_.received().size(), 1u);
  auto doc = ojson::DecodeObject(first_.received()[0].body);
  ASSERT_TRUE(doc.ok());
  for (const char* absent : {"guard", "guardProto", "netType", "extra"})
    EXPECT_FALSE(ojson::Has(*doc, absent)) << absent;
  EXPECT_EQ(ojson::String(*doc, "netMode"), "unknown");
  EXPECT_TRUE(contains(ojson::String(*doc, "log"), "first line from 192.168.x.x"));
}

TEST_F(ReportsTest, AnUnavailableCollectorMakesTheNextOneBeTried) {
  first_.script({503});
  report("Нет связи");
  EXPECT_EQ(first_.received().size(), 1u);
  EXPECT_EQ(second_.received().size(), 1u);
  EXPECT_EQ(first_.received()[0].body, second_.received()[0].body);
  EXPECT_TRUE(logged("Отчёт об ошибке отправлен (" + host(second_) + ")"));
}

TEST_F(ReportsTest, ARefusedReportIsDroppedAndStaysThrottled) {
  first_.script({403});
  report("Отказ");
  EXPECT_TRUE(second_.received().empty()) << "a refusal is final";
  EXPECT_TRUE(logged("Отчёт об ошибке не принят: панель отказала: 403"));
  EXPECT_FALSE(data_.exists("pending-reports.json"));
  report("Отказ");
  EXPECT_EQ(first_.received().size(), 1u);
}

TEST_F(ReportsTest, ACollectorThatAsksToWaitQueuesTheReport) {
  first_.script({429});
  report("Подождите");
  EXPECT_TRUE(second_.received().empty());
  EXPECT_TRUE(logged("Отчёт об ошибке отправим позже: панель просит подождать: 429"));
  EXPECT_EQ(titlesQueued(), std::vector<std::string>{"Подождите"});
}

TEST_F(ReportsTest, TheFallbackTakesAShortReportInAHeader) {
  first_.script({500});
  second_.script({404});
  std::string longLog;
  for (int i = 0; i < 200; ++i) longLog += "строка " + std::to_string(i) + "\n";
  hooks_.ReportExtra = [] { return std::string("журнал помощника"); };
  report("Через запасной", longLog);
  auto got = fallback_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].path, "/desktop-report");
  EXPECT_EQ(got[0].header("Cache-Control"), "no-cache");
  EXPECT_EQ(got[0].header("User-Agent"), "tarnwick-desktop/1.2.3");
  ErrorReport r = unpack(got[0].header("x-tarnwick-report"));
  EXPECT_EQ(r.Title, "Через запасной");
  EXPECT_LE(r.Log.size(), 1800u);
  EXPECT_TRUE(endsWith(longLog, r.Log));
  EXPECT_TRUE(r.Extra.empty());
  EXPECT_TRUE(logged("Отчёт об ошибке отправлен (" + host(fallback_) + ")"));
}

TEST_F(ReportsTest, WhileConnectedEveryCollectorIsTriedDirectThenThroughTheCore) {
  testsupport::Socks5Server socks;
  connectedThrough(socks.port());
  for (Collector* c : {&first_, &second_, &fallback_}) c->script({500});
  report("Никто не принял");
  EXPECT_EQ(first_.received().size(), 2u);
  EXPECT_EQ(second_.received().size(), 2u);
  EXPECT_EQ(fallback_.received().size(), 2u);
  // Only the second round of each went through the core's SOCKS port, in order.
  EXPECT_EQ(socks.targets(),
            (std::vector<std::string>{host(first_), host(second_), host(fallback_)}));
  EXPECT_TRUE(logged("Отчёт об ошибке отправим позже: ответ 500"));
  EXPECT_EQ(titlesQueued(), std::vector<std::string>{"Никто не принял"});

  fallback_.script({500, 200});
  report("Принял запасной через VPN");
  EXPECT_TRUE(logged("Отчёт об ошибке отправлен (" + host(fallback_) + ", через VPN)"));
}

TEST_F(ReportsTest, ATransportFailureIsQueuedWithoutTheCollectorsAddress) {
  DeadPort dead;
  std::string refused = "http://127.0.0.1:" + std::to_string(dead.port());
  endpoints_.collectors = {refused + "/api/desktop/report"};
  endpoints_.fallback = refused + "/desktop-report";
  report("Не дошло");
  std::string text = log_.Text();
  auto at = text.find("Отчёт об ошибке отправим позже: ");
  ASSERT_NE(at, std::string::npos) << text;
  std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_TRUE(contains(line, "connection refused")) << line;
  EXPECT_FALSE(contains(line, std::to_string(dead.port()))) << line;
  EXPECT_EQ(titlesQueued(), std::vector<std::string>{"Не дошло"});
}

TEST_F(ReportsTest, TheSameReportGoesOutOncePerTenMinutes) {
  report("Одно и то же");
  report("Одно и то же");
  EXPECT_EQ(first_.received().size(), 1u);
  report("Другое");
  EXPECT_EQ(first_.received().size(), 2u);
  clock_.advance(9min + 59s);
  report("Одно и то же");
  EXPECT_EQ(first_.received().size(), 2u);
  clock_.advance(1s);
  report("Одно и то же");
  EXPECT_EQ(first_.received().size(), 3u);
}

TEST_F(ReportsTest, AFailedSendLetsTheSameReportTryAgainAtOnce) {
  for (Collector* c : {&first_, &second_, &fallback_}) c->script({500});
  report("Снова");
  report("Снова");
  EXPECT_EQ(first_.received().size(), 2u);
  EXPECT_EQ(titlesQueued(), std::vector<std::string>{"Снова"}) << "the same key is queued once";
}

TEST_F(ReportsTest, TheQueueSurvivesARestartAndIsSentOnceACollectorTakesIt) {
  for (Collector* c : {&first_, &second_, &fallback_}) c->script({500});
  report("Первый");
  report("Второй");
  EXPECT_EQ(titlesQueued(), (std::vector<std::string>{"Первый", "Второй"}));
  restart();
  for (Collector* c : {&first_, &second_, &fallback_}) c->script({200});
  size_t before = first_.received().size();
  reports().SendPendingReports();
  reports().waitIdle();
  auto got = first_.received();
  ASSERT_EQ(got.size(), before + 2);
  EXPECT_TRUE(contains(got[before].body, "Первый"));
  EXPECT_TRUE(contains(got[before + 1].body, "Второй"));
  EXPECT_TRUE(logged("Отложенный отчёт об ошибке отправлен (" + host(first_) + ")"));
  EXPECT_FALSE(data_.exists("pending-reports.json"));
}

TEST_F(ReportsTest, ADeliveredReportFlushesTheQueue) {
  first_.script({500, 500});
  second_.script({500, 500});
  fallback_.script({500, 200});
  report("Ждал");
  first_.script({200});
  report("Прошёл");
  auto got = first_.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(contains(got[2].body, "Ждал"));
  EXPECT_TRUE(titlesQueued().empty());
}

TEST_F(ReportsTest, AFlushStopsAtTheFirstFailureThatIsNoRefusal) {
  for (Collector* c : {&first_, &second_, &fallback_}) c->script({500});
  for (const char* t : {"один", "два", "три", "четыре"}) report(t);
  // один is taken, два refused (dropped), три fails everywhere: три and четыре stay.
  first_.script({200, 403, 500});
  reports().SendPendingReports();
  reports().waitIdle();
  EXPECT_TRUE(logged("Отложенный отчёт об ошибке не принят: панель отказала: 403"));
  EXPECT_TRUE(logged("Отложенный отчёт об ошибке снова не отправлен: ответ 500"));
  EXPECT_EQ(titlesQueued(), (std::vector<std::string>{"три", "четыре"}));
}

TEST_F(ReportsTest, TheQueueKeepsTheFiveNewestAndOneEntryPerKey) {
  for (Collector* c : {&first_, &second_, &fallback_}) c->script({500});
  for (const char* t : {"1", "2", "3", "4", "5", "6"}) report(t);
  EXPECT_EQ(titlesQueued(), (std::vector<std::string>{"2", "3", "4", "5", "6"}));
  report("3");
  EXPECT_EQ(titlesQueued(), (std::vector<std::string>{"2", "4", "5", "6", "3"}));
}

TEST_F(ReportsTest, QueuedReportsExpireAfterSevenDays) {
  for (Collector* c : {&first_, &second_, &fallback_}) c->script({500});
  report("Старый");
  clock_.advance(24h * 7 - 1s);
  report("Новый");
  EXPECT_EQ(titlesQueued(), (std::vector<std::string>{"Старый", "Новый"}));
  clock_.advance(1s);
  EXPECT_EQ(titlesQueued(), std::vector<std::string>{"Новый"});
  for (Collector* c : {&first_, &second_, &fallback_}) c->script({200});
  size_t before = first_.received().size();
  reports().SendPendingReports();
  reports().waitIdle();
  ASSERT_EQ(first_.received().size(), before + 1);
  EXPECT_TRUE(contains(first_.received()[before].body, "Новый"));
}

TEST_F(ReportsTest, WithUsageStatisticsOffNothingIsSentAndTheQueueGoes) {
  for (Collector* c : {&first_, &second_, &fallback_}) c->script({500});
  report("До запрета");
  ASSERT_TRUE(data_.exists("pending-reports.json"));
  hub_.UpdateSettings([](store::Settings& s) { s.NoUsageStats = true; });
  size_t before = first_.received().size();
  report("После запрета");
  reports().SendPendingReports();
  reports().waitIdle();
  EXPECT_EQ(first_.received().size(), before);
  EXPECT_FALSE(data_.exists("pending-reports.json"));
}

TEST_F(ReportsTest, AReportUnderWayAtShutdownStaysQueued) {
  // A collector that takes the connection and never answers.
  testsupport::RawServer silent([](int fd) {
    char buf[512];
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  endpoints_.collectors = {"http://127.0.0.1:" + std::to_string(silent.port()) + "/r"};
  reports().ReportError(reportKind::kCoreCrash, coreCrashTitle(true, "код 2"), "журнал");
  ASSERT_TRUE(testing::waitUntil([&] { return silent.connections() > 0; }));
  reports().shutdown();
  EXPECT_EQ(titlesQueued(), std::vector<std::string>{"Ядро режима TUN завершилось само код 2"});
  EXPECT_TRUE(logged("Отчёт об ошибке отправим позже: операция отменена"));
}

TEST(DeviceID, KeepsAUsableIdAndStoresANewOneOtherwise) {
  struct Case {
    const char* stored;
    const char* kept;  // empty: a new one is made
  } cases[] = {
      {"  Ab-12=34567 ", "Ab-12=34567"},
      {"0123456789", "0123456789"},
      {"012345678", ""},
      {"has space 12345", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    testing::HubKit kit;
    kit.hub.UpdateSettings([&](store::Settings& s) { s.HWID = c.stored; });
    std::string id = DeviceID(kit.hub);
    if (*c.kept) {
      EXPECT_EQ(id, c.kept);
    } else {
      EXPECT_EQ(id.size(), 36u) << c.stored;
      EXPECT_EQ(kit.hub.Settings().HWID, id);
      EXPECT_EQ(DeviceID(kit.hub), id) << "made once";
    }
  }
}

// The engine's entry that the connect path and the watchdog call.
TEST(EngineReports, ReportErrorSendsTheKindWithTheEnginesIdentity) {
  testsupport::TempDir data;
  testsupport::ScopedEnv dir("TARNWICK_DATA_DIR", data.path());
  auto store = store::Store::Open();
  Collector collector;
  Options o{data.path() + "/logs/tarnwick.log"};
  o.clock = std::make_shared<ManualClock>();
  o.reports.collectors = {collector.url("/api/desktop/report")};
  o.reports.fallback = collector.url("/desktop-report");
  Hooks hooks;
  hooks.ClientName = "tarnwick-desktop";
  hooks.ClientVersion = "2.0.0";
  testing::RecordingSink events;
  auto engine = Engine::New(*store, events.sink(), nullptr, o, hooks).value();
  engine->ReportError(reportKind::kConnectFailed, "Ни один сервер не ответил");
  engine->ReportError(reportKind::kCoreCrash, coreCrashTitle(false, "код 1"), "xray: panic");
  ASSERT_TRUE(collector.waitFor(2));
  std::string hwid = engine->Settings().HWID;
  EXPECT_EQ(hwid.size(), 36u) << "a device id is made and stored";
  std::vector<std::string> kinds;
  for (const auto& got : collector.received()) {
    auto doc = ojson::DecodeObject(got.body);
    ASSERT_TRUE(doc.ok());
    kinds.push_back(ojson::String(*doc, "kind") + ": " + ojson::String(*doc, "title"));
    EXPECT_EQ(ojson::String(*doc, "client"), "tarnwick-desktop");
    EXPECT_EQ(ojson::String(*doc, "version"), "2.0.0");
    EXPECT_EQ(ojson::String(*doc, "hwid"), hwid);
    EXPECT_EQ(ojson::String(*doc, "netMode"), "unknown") << "no detection yet";
    EXPECT_FALSE(ojson::String(*doc, "os").empty());
  }
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"connect_failed: Ни один сервер не ответил",
                                             "core_crash: Ядро завершилось само код 1"}));
  engine->Shutdown();
}

}  // namespace
}  // namespace tw::engine
