/*
 * Runs a Files object against real temporary folders: unpacking a bundle, reporting integrity and
 * refreshing the geo files over HTTP. The unpacking tests fill a MemoryBundle, call
 * EnsureExtracted, damage something on disk and call it again, telling a rewritten file from a
 * kept one by its inode number. The refresh tests put a Folder, a bundle and a local HTTP server
 * together in GeoRun, then check the reports, file sizes and stamp that RefreshGeo leaves. A
 * bundle is declared ahead of the Files object that works from it, so it is destroyed later.
 */
#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/support.h"
#include "util/gzip.h"

namespace tw::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;

// A carried set like the real one: a core above 1 MiB, geo files above 100,000 bytes.
MemoryBundle bigBundle(const std::string& version = "1.2.3\n") {
  MemoryBundle b;
  b.add(std::string(kCarriedExe), gzip::compress(std::string(1100000, 'c')));
  b.add("bin/geoip.dat.gz", gzip::compress(std::string(150000, 'i')));
  b.add("bin/geosite.dat.gz", gzip::compress(std::string(150000, 's')));
  b.add(std::string(kCarriedVersion), version);
  return b;
}

// Identifies the file behind a path, so a replaced file shows even when its size and bytes are the
// same. A missing file gives 0, which differs from the number of whatever is created there
// afterwards.
ino_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// tmp must stay above dir: members are initialised in declaration order and dir is computed from
// tmp.
struct Folder {
  TempDir tmp;
  std::string dir = tmp.file("core");
  std::string at(std::string_view name) const { return (fs::path(dir) / name).string(); }
};

TEST(CoreFiles, FirstCallUnpacksEverythingAndTheSecondNothing) {
  Folder f;
  auto bundle = bigBundle();
  Files files(f.dir, bundle);
  ASSERT_TRUE(files.EnsureExtracted().ok());
  for (auto name : {kExeName, kGeoIP, kGeoSite, kVersionFile})
    EXPECT_TRUE(fs::exists(f.at(name))) << name;
  // The carried version ends in a newline and the stamp does not. The second call below shows that
  // the two still count as equal; otherwise the core would be unpacked on each call.
  EXPECT_EQ(f.tmp.read("core/core.version"), "1.2.3");
  EXPECT_EQ(fs::file_size(f.at(kExeName)), 1100000u);
  EXPECT_NE(fs::status(f.at(kExeName)).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(f.dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(files.ExePath(), f.at("xray"));

  // Taken between the two calls: equal numbers afterwards mean the files were left in place, not
  // replaced by identical copies.
  const ino_t exe = inode(f.at(kExeName)), geo = inode(f.at(kGeoSite));
  ASSERT_TRUE(files.EnsureExtracted().ok());
  EXPECT_EQ(inode(f.at(kExeName)), exe);
  EXPECT_EQ(inode(f.at(kGeoSite)), geo);
}

// Damages one thing after a good unpack and checks whether the named file is replaced. Truncating
// keeps the inode, so a changed number can only come from the second EnsureExtracted.
TEST(CoreFiles, WhatMakesAFileUnpackAgain) {
  struct Case {
    const char* name;
    std::function<void(const Folder&)> damage;
    std::string_view file;
    bool again;
  };
  // The limits are inclusive: a core of 1048576 bytes stays and one of 1048575 is replaced, and
  // likewise 100000 against 99999 for geosite. The kept core is shorter than the 1100000 bytes
  // carried, so for a large core the minimum decides, not the carried size. The stamp governs the
  // core alone: a different one leaves geoip in place.
  const std::vector<Case> cases = {
      {"stamp deleted", [](const Folder& f) { fs::remove(f.at(kVersionFile)); }, kExeName, true},
      {"core cut below 1 MiB", [](const Folder& f) { fs::resize_file(f.at(kExeName), 1048575); },
       kExeName, true},
      {"core exactly 1 MiB", [](const Folder& f) { fs::resize_file(f.at(kExeName), 1048576); },
       kExeName, false},
      {"other stamp", [](const Folder& f) { f.tmp.write("core/core.version", "0.9"); }, kExeName,
       true},
      {"stamp change keeps geo", [](const Folder& f) { f.tmp.write("core/core.version", "0.9"); },
       kGeoIP, false},
      {"geosite 99,999 bytes", [](const Folder& f) { fs::resize_file(f.at(kGeoSite), 99999); },
       kGeoSite, true},
      {"geosite 100,000 bytes", [](const Folder& f) { fs::resize_file(f.at(kGeoSite), 100000); },
       kGeoSite, false},
      {"geoip missing", [](const Folder& f) { fs::remove(f.at(kGeoIP)); }, kGeoIP, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    auto bundle = bigBundle();
    Files files(f.dir, bundle);
    ASSERT_TRUE(files.EnsureExtracted().ok());
    c.damage(f);
    // Read after the damage, so a deleted file counts as 0 and its return as a change.
    const ino_t before = inode(f.at(c.file));
    ASSERT_TRUE(files.EnsureExtracted().ok());
    EXPECT_EQ(inode(f.at(c.file)) != before, c.again);
    // Holds in all cases, including those that deleted or altered the stamp.
    EXPECT_EQ(f.tmp.read("core/core.version"), "1.2.3");
  }
}

// A carried file below the usual minimum must be measured against its own size. With a fixed 1 MiB
// limit, this 10-byte script would look damaged on each call and be unpacked again.
TEST(CoreFiles, ASmallCarriedCoreIsNotUnpackedEveryTime) {
  Folder f;
  MemoryBundle b;
  b.add(std::string(kCarriedExe), gzip::compress("#!/bin/sh\n"));
  b.add("bin/geoip.dat.gz", gzip::compress("ip"));
  b.add("bin/geosite.dat.gz", gzip::compress("site"));
  b.add(std::string(kCarriedVersion), "small");
  Files files(f.dir, b);
  ASSERT_TRUE(files.EnsureExtracted().ok());
  const ino_t exe = inode(f.at(kExeName)), geo = inode(f.at(kGeoIP));
  ASSERT_TRUE(files.EnsureExtracted().ok());
  EXPECT_EQ(inode(f.at(kExeName)), exe);
  EXPECT_EQ(inode(f.at(kGeoIP)), geo);
  // 3 bytes is below the 10 carried, so the file is replaced although the stamp still matches.
  fs::resize_file(f.at(kExeName), 3);  // still shorter than its own carried size
  ASSERT_TRUE(files.EnsureExtracted().ok());
  EXPECT_EQ(fs::file_size(f.at(kExeName)), 10u);
}

// Three ways to fail: a truncated archive, a temporary that cannot be created, and an empty
// bundle. The error text begins with the step that failed, which rfind(..., 0) == 0 checks as a
// prefix.
TEST(CoreFiles, AFailedUnpackLeavesNoTemporaryAndNoStamp) {
  {
    Folder f;
    auto b = bigBundle();
    std::string gz = gzip::compress(std::string(1100000, 'c'));
    // Adding under a name already in the bundle replaces the earlier entry, so the good core from
    // bigBundle is gone.
    b.add(std::string(kCarriedExe), gz.substr(0, gz.size() / 2));  // cut short
    Files files(f.dir, b);
    auto st = files.EnsureExtracted();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text().rfind("распаковка ядра: ", 0), 0u) << st.error().text();
    EXPECT_FALSE(fs::exists(f.at("xray.new")));
    // A stamp here would vouch for a core that was not unpacked.
    EXPECT_FALSE(fs::exists(f.at(kVersionFile)));
    EXPECT_FALSE(fs::exists(f.at(kExeName)));
  }
  {
    Folder f;
    auto b = bigBundle();
    Files files(f.dir, b);
    // A directory with something in it can be neither opened for writing nor unlinked, even by
    // root, whom permission bits would not stop.
    fs::create_directories(f.at("geosite.dat.new/blocked"));  // the temporary cannot be made
    auto st = files.EnsureExtracted();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text().rfind("распаковка geosite.dat: ", 0), 0u) << st.error().text();
    EXPECT_FALSE(fs::exists(f.at(kGeoSite)));
  }
  {
    Folder f;
    MemoryBundle none;
    Files files(f.dir, none);
    auto st = files.EnsureExtracted();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "сборка без ядра Xray: запустите ci/fetch-core.sh");
    EXPECT_EQ(files.BundledVersion(), "");
  }
}

TEST(CoreFiles, RootRefusesACoreFolderOthersCanWrite) {
  TW_REQUIRE_ROOT();
  Folder f;
  auto bundle = bigBundle();
  Files files(f.dir, bundle);
  ASSERT_TRUE(files.EnsureExtracted().ok());
  chmod(f.dir.c_str(), 0777);
  // Gives the next call something to unpack; the missing file then shows that the refusal came
  // before any writing.
  fs::remove(f.at(kExeName));
  auto st = files.EnsureExtracted();
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(fs::exists(f.at(kExeName))) << "nothing is unpacked into it";
  // The mode goes back to 0700 on the next line, so the foreign owner is the one thing left to
  // refuse.
  ASSERT_EQ(chown(f.dir.c_str(), 65534, 65534), 0);
  chmod(f.dir.c_str(), 0700);
  EXPECT_FALSE(files.EnsureExtracted().ok()) << "a folder of another user";
}

// A plain mkdir with mode 0777 would give 0777 under the first mask and 0755 under the second. The
// expected 0700 on all three levels therefore cannot depend on the umask, and covers parents
// created along the way.
TEST(CoreFiles, EveryFolderOfTheDataFolderIsTheOwnersOnlyWhateverTheUmask) {
  for (mode_t mask : {mode_t(0), mode_t(022)}) {
    SCOPED_TRACE(mask);
    TempDir t;
    auto bundle = bigBundle();
    Files files(t.file("data/edition/core"), bundle);
    const mode_t old = umask(mask);
    auto st = files.EnsureExtracted();
    // The umask belongs to the whole process, so it is restored before an ASSERT can leave the
    // test.
    umask(old);
    ASSERT_TRUE(st.ok()) << st.error().text();
    for (auto sub : {"data", "data/edition", "data/edition/core"})
      EXPECT_EQ(fs::status(t.file(sub)).permissions() & fs::perms::all, fs::perms::owner_all)
          << sub;
  }
}

// Puts a symbolic link at a path the unpack writes to and checks that the file it points at keeps
// its text. Whether the unpack succeeds is left open.
TEST(CoreFiles, ALinkPlantedInTheFolderIsNeverWrittenThrough) {
  for (std::string_view planted : {"xray.new", "core.version", "geoip.dat.new"}) {
    SCOPED_TRACE(planted);
    Folder f;
    auto bundle = bigBundle();
    Files files(f.dir, bundle);
    ASSERT_TRUE(files.EnsureExtracted().ok());
    f.tmp.write("victim", "keep");
    fs::remove(f.at(kVersionFile));  // the core and its stamp are written again
    fs::remove(f.at(kGeoIP));
    // create_symlink fails on an existing path, so the place is cleared first; removing a path
    // that is already gone is no error.
    fs::remove(f.at(planted));
    fs::create_symlink(f.tmp.file("victim"), f.at(planted));
    (void)files.EnsureExtracted();
    EXPECT_TRUE(f.tmp.read("victim") == "keep") << "written through the link";
  }
}

TEST(CoreFiles, ReExtractAndIntegrity) {
  Folder f;
  auto b = bigBundle();
  Files files(f.dir, b);
  ASSERT_TRUE(files.EnsureExtracted().ok());
  auto lines = files.Integrity();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("xray: 1100000 байт, sha256 совпадает (", 0), 0u) << lines[0];

  // Same length as the carried core, so only the hash can tell them apart.
  f.tmp.write("core/xray", std::string(1100000, 'd'));
  lines = files.Integrity();
  EXPECT_NE(lines[0].find("sha256 НЕ совпадает со вшитым ("), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("… вместо "), std::string::npos);

  // Size and stamp both look right here, so EnsureExtracted would keep the altered core; ReExtract
  // replaces it regardless.
  ASSERT_TRUE(files.ReExtract().ok());
  // The bracket matters: in the mismatch line other words follow the verb, so this text matches
  // only the good form.
  EXPECT_NE(files.Integrity()[0].find("совпадает ("), std::string::npos);

  fs::remove(f.at(kExeName));
  EXPECT_EQ(files.Integrity()[0].rfind("xray: на диске нет (", 0), 0u);
}

// Age comes from the stamp's modification time, not its text, which is just "x" here. The limit is
// 604800 seconds, 7 days, tried 60 seconds to either side so that time passing during the test
// cannot tip the result. No stamp at all counts as stale.
TEST(CoreFiles, GeoStaleness) {
  Folder f;
  auto b = bigBundle();
  Files files(f.dir, b);
  EXPECT_TRUE(files.GeoStale());
  f.tmp.write("core/geo.updated", "x");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(f.at(kGeoStamp), now - std::chrono::seconds(604800) + 60s);
  EXPECT_FALSE(files.GeoStale());
  fs::last_write_time(f.at(kGeoStamp), now - std::chrono::seconds(604800) - 60s);
  EXPECT_TRUE(files.GeoStale());
}

// Mirrors on one stand-in: "/<mirror>/<file>" answers as the table says.
struct Mirrors {
  // Fill this before the first request: the handler reads it on a server thread without taking mu.
  // A path not listed answers 404.
  std::map<std::string, std::pair<int, size_t>> answers;  // path -> status, size
  std::mutex mu;
  std::condition_variable changed;  // a request arrived, or the hold was let go
  std::vector<std::string> asked;
  bool hold = false;  // under mu: requests wait until it is let go
  // Declared last so that it is destroyed first, while the mutex and the table its handler uses
  // still exist.
  testsupport::HttpStandIn srv{[this](httplib::Server& s) {
    s.Get(R"(/(\w+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::unique_lock lock(mu);
        // Recorded before the wait, so waitAsked can return while the request is still being held.
        asked.push_back(req.path);
        changed.notify_all();
        changed.wait(lock, [this] { return !hold; });
      }
      auto it = answers.find(req.path);
      if (it == answers.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.first;
      res.set_content(std::string(it->second.second, 'g'), "application/octet-stream");
    });
  }};
  // The order is the order of trying: /a/ first, then /b/, then /c/.
  std::vector<std::string> bases() const {
    return {srv.url("/a/"), srv.url("/b/"), srv.url("/c/")};
  }
  void setHold(bool on) {
    std::lock_guard lock(mu);
    hold = on;
    changed.notify_all();
  }
  void waitAsked() {
    std::unique_lock lock(mu);
    changed.wait(lock, [this] { return !asked.empty(); });
  }
};

struct GeoRun {
  Folder f;
  MemoryBundle bundle = bigBundle();
  Mirrors m;
  std::unique_ptr<Files> files;
  std::vector<std::string> reports;
  GeoRun() {
    // Built in the constructor body because the mirrors' addresses exist only once m is running.
    files = std::make_unique<Files>(f.dir, bundle, m.bases());
    EXPECT_TRUE(files->EnsureExtracted().ok());
  }
  void refresh(const http::Client& c, const Context& ctx = Context::background()) {
    files->RefreshGeo(ctx, c, [this](const std::string& s) { reports.push_back(s); });
  }
};

http::Client plainClient() {
  http::Options o;
  o.timeout = 3s;
  o.followRedirects = true;
  return http::Client(o);
}

// For geoip, /a/ is refused for its status although 200000 bytes would be enough, /b/ for its
// size, and /c/ is taken. Geosite succeeds at /a/, so each file goes through the mirrors on its
// own.
TEST(GeoRefresh, FallsOverToTheNextMirrorAndSwaps) {
  GeoRun r;
  r.m.answers["/a/geoip.dat"] = {500, 200000};
  r.m.answers["/b/geoip.dat"] = {200, 99999};  // too short, though 200
  r.m.answers["/c/geoip.dat"] = {200, 120000};
  r.m.answers["/a/geosite.dat"] = {200, 130000};
  r.refresh(plainClient());
  EXPECT_EQ(r.reports, std::vector<std::string>{"Geo-базы обновлены"});
  EXPECT_EQ(fs::file_size(r.f.at(kGeoIP)), 120000u);
  EXPECT_EQ(fs::file_size(r.f.at(kGeoSite)), 130000u);
  EXPECT_FALSE(r.files->GeoStale());
  const std::string stamp = r.f.tmp.read("core/geo.updated");
  // Checks the shape YYYY-MM-DDTHH:MM:SSZ, 20 characters with the first dash at index 4 and the T
  // at index 10.
  EXPECT_EQ(stamp.size() >= 20 && stamp[4] == '-' && stamp[10] == 'T', true) << stamp;
  for (auto leftover : {"geoip.dat.dl", "geoip.dat.old", "geosite.dat.dl", "geosite.dat.old"})
    EXPECT_FALSE(fs::exists(r.f.at(leftover))) << leftover;

  // Fresh now: nothing is asked.
  const size_t asked = r.m.asked.size();
  r.refresh(plainClient());
  EXPECT_EQ(r.m.asked.size(), asked);
}

TEST(GeoRefresh, APartialFailureKeepsTheOldStamp) {
  GeoRun r;
  r.f.tmp.write("core/geo.updated", "old");
  // Eight days is past the seven-day limit, so the refresh does not return early as fresh.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 8);
  fs::last_write_time(r.f.at(kGeoStamp), old);
  // No mirror has geosite.dat, so all of them answer 404 for it while geoip is still swapped in.
  r.m.answers["/b/geoip.dat"] = {200, 110000};
  r.refresh(plainClient());
  EXPECT_EQ(r.reports,
            std::vector<std::string>{"Geo-база geosite.dat не обновилась — остаётся прежняя"});
  EXPECT_EQ(fs::file_size(r.f.at(kGeoIP)), 110000u);
  EXPECT_EQ(fs::file_size(r.f.at(kGeoSite)), 150000u);  // the old one stays
  // Renewing the stamp after half a success would make the geo files look fresh and put off the
  // next try for geosite.
  EXPECT_EQ(fs::last_write_time(r.f.at(kGeoStamp)), old);
  EXPECT_EQ(r.f.tmp.read("core/geo.updated"), "old");
  EXPECT_TRUE(r.files->GeoStale());
}

TEST(GeoRefresh, GoesThroughTheGivenSocksPort) {
  GeoRun r;
  r.m.answers["/a/geoip.dat"] = {200, 100000};
  r.m.answers["/a/geosite.dat"] = {200, 100000};
  testsupport::Socks5Server socks;
  http::Options o;
  o.timeout = 3s;
  o.socksPort = socks.port();
  r.refresh(http::Client(o));
  EXPECT_EQ(r.reports, std::vector<std::string>{"Geo-базы обновлены"});
  // One connection through the proxy for each of the two files.
  EXPECT_EQ(socks.targets().size(), 2u);
}

TEST(GeoRefresh, OnlyOneRefreshAtATimeAndAnEndedContextAsksNothing) {
  GeoRun r;
  r.m.answers["/a/geoip.dat"] = {200, 100000};
  r.m.answers["/a/geosite.dat"] = {200, 100000};
  // Set before the thread starts, so the first refresh is sure to be caught in its first request.
  r.m.setHold(true);
  auto client = plainClient();
  std::thread first([&] { r.refresh(client); });
  // From here the first refresh is known to be under way; without this wait the second call could
  // get in first.
  r.m.waitAsked();
  std::vector<std::string> second;
  r.files->RefreshGeo(Context::background(), client,
                      [&](const std::string& s) { second.push_back(s); });
  // The second call returns without a report and without queueing behind the first.
  EXPECT_TRUE(second.empty());
  {
    std::lock_guard lock(r.m.mu);
    EXPECT_EQ(r.m.asked.size(), 1u);
  }
  // Must come before the join and within the client's 3-second time-out, or the held request would
  // fail.
  r.m.setHold(false);
  first.join();
  EXPECT_EQ(r.reports, std::vector<std::string>{"Geo-базы обновлены"});

  GeoRun cancelled;
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  cancelled.refresh(plainClient(), ctx);
  EXPECT_TRUE(cancelled.m.asked.empty());
  // Both reports still arrive although no mirror was asked, so the caller hears of the cancelled
  // refresh.
  EXPECT_EQ(cancelled.reports.size(), 2u);
}

TEST(CoreFiles, TheProgramCarriesTheBuildsCoreFolder) {
  Folder f;
  Files files(f.dir, EmbeddedBundle());
  EXPECT_FALSE(files.BundledVersion().empty());
  // The compatibility core's launcher becomes v2ray, which makes the core's connections.
  std::vector<std::string> runsAs = {files.ExePath()};
  if (files.BundledVersion().starts_with("compat-")) runsAs.emplace_back("/usr/bin/v2ray");
  EXPECT_EQ(files.Executables(), runsAs);
  ASSERT_TRUE(files.EnsureExtracted().ok());
  auto lines = files.Integrity();
  EXPECT_NE(lines[0].find("sha256 совпадает"), std::string::npos) << lines[0];
  // Only asks for more than nothing, since a build may carry small geo files.
  for (auto geo : {kGeoIP, kGeoSite}) EXPECT_GT(fs::file_size(f.at(geo)), 0u);
}

}  // namespace
}  // namespace tw::core
