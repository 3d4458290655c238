// A root process starting the core from a core folder whose path runs through a link that keeps
// flipping between a trusted folder and a folder of another user that holds a planted core. Any
// look at the path after the check could run the planted core as root; it must never run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/process.h"
#include "support/support.h"
#include "util/gzip.h"

namespace tw::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;

constexpr uid_t kOther = 65534;
// The sanitizers look for memory and thread faults here, not for the rare moment of the race.
constexpr int kStarts = 3000 / testsupport::kHangScale;

MemoryBundle tinyCore() {
  MemoryBundle b;
  b.add(std::string(kCarriedExe), gzip::compress("#!/bin/sh\nexit 0\n"));
  b.add("bin/geoip.dat.gz", gzip::compress("ip"));
  b.add("bin/geosite.dat.gz", gzip::compress("site"));
  b.add(std::string(kCarriedVersion), "tiny");
  return b;
}

// "good/core" as the program fills it, and "evil/core": the same files of another user, but a
// core that leaves a marker.
struct Folders {
  TempDir tmp;
  MemoryBundle bundle = tinyCore();
  std::string link = tmp.file("link"), marker = tmp.file("marker");
  Folders() {
    Files good(tmp.file("good/core"), bundle);
    EXPECT_TRUE(good.EnsureExtracted().ok());
    fs::copy(tmp.file("good"), tmp.file("evil"), fs::copy_options::recursive);
    tmp.write("evil/core/xray", "#!/bin/sh\n: > '" + marker + "'\n");
    for (auto p : {"evil", "evil/core", "evil/core/xray", "evil/core/core.version",
                   "evil/core/geoip.dat", "evil/core/geosite.dat"})
      EXPECT_EQ(chown(tmp.file(p).c_str(), kOther, kOther), 0) << p;
  }
};

// Points the link at the good and the evil folder in turn, each time in one rename, until
// stopped.
class Flipper {
 public:
  Flipper(const Folders& f, uid_t owner)
      : thread_([this, &f, owner] {
          const std::string next = f.link + ".next";
          for (int i = 0; !stop_; ++i) {
            ::unlink(next.c_str());
            if (::symlink(i % 2 ? "evil" : "good", next.c_str()) != 0) continue;
            (void)!::lchown(next.c_str(), owner, owner);
            ::rename(next.c_str(), f.link.c_str());
          }
        }) {}
  ~Flipper() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(RootCoreFolder, AFlippingLinkNeverRunsThePlantedCore) {
  TW_REQUIRE_ROOT();
  struct Case {
    const char* name;
    uid_t linkOwner;
    bool someStart;  // starts from the good folder go through
  };
  for (const Case& c :
       {Case{"another user's link", kOther, false}, Case{"root's own link", 0, true}}) {
    SCOPED_TRACE(c.name);
    Folders f;
    ASSERT_EQ(symlink("good", f.link.c_str()), 0);
    ASSERT_EQ(lchown(f.link.c_str(), c.linkOwner, c.linkOwner), 0);
    Files files(f.link + "/core", f.bundle);
    int started = 0;
    {
      Flipper flipper(f, c.linkOwner);
      for (int i = 0; i < kStarts; ++i) {
        Process p(files);
        if (!p.Start("config.json").ok()) continue;
        ++started;
        ASSERT_TRUE(p.Done()->waitFor(10s));
      }
    }
    EXPECT_FALSE(fs::exists(f.marker)) << "the planted core ran as root";
    EXPECT_EQ(started > 0, c.someStart) << started;
    std::printf("%s: %d\n", c.name, started);
  }
}

}  // namespace
}  // namespace tw::core
