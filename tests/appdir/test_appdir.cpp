/*
 * Exercises the data folder code against a real file system: the path Dir picks from the
 * environment, the way WriteAtomic replaces a file, the modes EnsureDir sets, and the folders
 * OpenTrusted, CheckedDir and Sub take or refuse. Tests that touch the disk work in a TempDir of
 * their own, and ScopedEnv variables steer the lookup. Results are read back with readFile, modeOf
 * and entries, where a count of one shows that no temporary file stayed. Cases about other owners
 * need root, since only root can give files away or act as another user; the read-only folder case
 * needs an ordinary user.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "appdir/appdir.h"
#include "appdir/texts.h"
#include "brand/brand.h"
#include "support/support.h"
#include "support/users.h"

namespace tw::appdir {
namespace {

namespace fs = std::filesystem;

using EnvVar = testsupport::ScopedEnv;
using testsupport::TempDir;

// A file that cannot be opened reads as empty, so a caller cannot tell a missing file from an
// empty one.
std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Follows links and keeps only the permission bits, so a sticky bit is not seen. A missing path
// gives -1, which equals no mode.
int modeOf(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Counts files and folders directly inside dir, without going deeper; throws when dir does not
// exist.
size_t entries(const std::string& dir) {
  size_t n = 0;
  for (auto& e : fs::directory_iterator(dir)) (void)e, ++n;
  return n;
}

TEST(Dir, OverrideIsUsedAsGiven) {
  TempDir t;
  EnvVar v("TARNWICK_DATA_DIR", t.path() + "/x/../data/");
  // Dir hands the override back untouched, while Sub shortens it: "/x/../data/" with "logs"
  // becomes "/data/logs". The folder x is never made, so the system could not resolve the longer
  // form.
  EXPECT_EQ(Dir(), t.path() + "/x/../data/");
  EXPECT_EQ(Sub("logs"), t.path() + "/data/logs");
  EXPECT_TRUE(fs::is_directory(t.path() + "/data/logs"));
  EXPECT_EQ(modeOf(t.path() + "/data/logs"), 0700);
}

TEST(Dir, EditionFolderUnderTheUsersDataFolder) {
  EnvVar noOverride("TARNWICK_DATA_DIR", "");
  {
    // The doubled and the trailing slash both go: "/srv/x//data/" becomes "/srv/x/data/".
    EnvVar xdg("XDG_DATA_HOME", "/srv/x//data/");
    EXPECT_EQ(Dir(), "/srv/x/data/" + brand::Current().DataDir);
  }
  {
    // A relative value is passed over, and the folder comes from HOME instead.
    EnvVar xdg("XDG_DATA_HOME", "relative/ignored");
    EnvVar home("HOME", "/home/u");
    EXPECT_EQ(Dir(), "/home/u/.local/share/" + brand::Current().DataDir);
  }
}

TEST(Dir, NoHomeMeansTempForUsersButNeverForRoot) {
  EnvVar noOverride("TARNWICK_DATA_DIR", std::nullopt);
  EnvVar xdg("XDG_DATA_HOME", std::nullopt);
  EnvVar home("HOME", std::nullopt);
  EnvVar tmp("TMPDIR", "/tmp");
  std::string dir = Dir();
  if (geteuid() == 0) {
    // root's home comes from the user database; it never lands in a shared folder
    EXPECT_EQ(dir.rfind("/tmp", 0), std::string::npos) << dir;
  }
  // Where an ordinary user's folder lands depends on the machine's user database, so only the last
  // part of the path is checked for everyone.
  EXPECT_EQ(fs::path(dir).filename().string(), brand::Current().DataDir);
}

TEST(WriteAtomic, CreatesFoldersReplacesAndLeavesNoTemporaryFile) {
  TempDir t;
  // Neither a nor b exists yet; the write has to make both.
  std::string target = t.path() + "/a/b/state.json";
  ASSERT_TRUE(WriteAtomic(target, "first").ok());
  EXPECT_EQ(readFile(target), "first");
  EXPECT_EQ(modeOf(target), 0600);
  EXPECT_EQ(modeOf(t.path() + "/a/b"), 0700);
  ASSERT_TRUE(WriteAtomic(target, "second").ok());
  EXPECT_EQ(readFile(target), "second");
  EXPECT_EQ(entries(t.path() + "/a/b"), 1u);
}

// Each piece is asked for once, in order, after the one before is written; a long piece is
// handed to the disk in parts while it is written.
TEST(WriteAtomic, PiecesLandJoinedInOrder) {
  // An odd length, so no even part size divides it and the last part is a short one.
  constexpr size_t kLong = 3'000'001;
  TempDir t;
  std::string target = t.path() + "/state.json";
  ASSERT_TRUE(WriteAtomic(target, "old content that is longer").ok());
  std::string piece;
  int asked = 0;
  // The null entry marks the long piece. Empty pieces are ordinary ones; only nullopt ends the
  // sequence, and it does not raise asked, which therefore stays at 5 however often the end is
  // asked for.
  const Pieces next = [&]() -> std::optional<std::string_view> {
    static const char* const kPieces[] = {"{", "", nullptr, "", "}"};
    if (asked == 5) return std::nullopt;
    // The same buffer each time: a piece must be written before the next is made.
    const char* fixed = kPieces[asked++];
    piece = fixed ? fixed : std::string(kLong, 'x');
    return piece;
  };
  ASSERT_TRUE(WriteAtomic(target, next).ok());
  EXPECT_EQ(asked, 5);
  EXPECT_EQ(readFile(target), "{" + std::string(kLong, 'x') + "}");
  // A source that ends at once still replaces the file, leaving it empty rather than keeping the
  // long content.
  ASSERT_TRUE(WriteAtomic(target, [] { return std::optional<std::string_view>(); }).ok());
  EXPECT_EQ(readFile(target), "");
  EXPECT_EQ(entries(t.path()), 1u);
}

TEST(WriteAtomic, ReadOnlyFolderFailsAndKeepsTheOldFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempDir t;
  std::string target = t.path() + "/state.json";
  ASSERT_TRUE(WriteAtomic(target, "old").ok());
  // Without the owner's write bit no new file can be made in the folder, though the old one stays
  // readable.
  fs::permissions(t.path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto st = WriteAtomic(target, "new");
  // Given back before the asserts, so that TempDir can clean up even when one of them ends the
  // test.
  fs::permissions(t.path(), fs::perms::owner_all);
  ASSERT_FALSE(st.ok());
  // The error speaks of the temporary file: the write stopped before it reached the target.
  EXPECT_NE(st.error().text().find("временный файл"), std::string::npos) << st.error().text();
  EXPECT_EQ(readFile(target), "old");
  EXPECT_EQ(entries(t.path()), 1u);
}

TEST(WriteAtomic, FolderInPlaceOfTheTargetFailsCleanly) {
  TempDir t;
  std::string target = t.path() + "/state.json";
  // A file cannot take the name of a folder, so this write must fail with the folder untouched.
  fs::create_directories(target + "/inner");
  auto st = WriteAtomic(target, "x");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(entries(t.path()), 1u);  // no temporary file left behind
}

TEST(WriteAtomic, ConcurrentWritersNeverLeaveAPart) {
  TempDir t;
  std::string target = t.path() + "/f";
  // Equal lengths, so a mix of the two would not show by size; comparing with both whole strings
  // catches mixed and cut-off content alike.
  std::string a(100000, 'a'), b(100000, 'b');
  std::thread w1([&] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(WriteAtomic(target, a).ok());
  });
  std::thread w2([&] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(WriteAtomic(target, b).ok());
  });
  for (int i = 0; i < 200; ++i) {
    std::string got = readFile(target);
    // The reader may run before the first write, when there is no file and readFile gives an empty
    // string. An empty read is therefore not judged.
    if (!got.empty()) {
      EXPECT_TRUE(got == a || got == b);
    }
  }
  w1.join();
  w2.join();
  EXPECT_EQ(entries(t.path()), 1u);
}

TEST(EnsureDir, EveryFolderItMakesIsTheOwnersOnlyWhateverTheUmask) {
  // A umask of 0277 would cut a mkdir with 0700 down to 0500, in which an ordinary user could not
  // make the next folder. The mode must come out as 0700 without help from the umask.
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
    SCOPED_TRACE(mask);
    TempDir t;
    ASSERT_TRUE(EnsureDir(t.path() + "/kept").ok());
    // Differs from 0700, so a change to a folder that already existed would show.
    chmod((t.path() + "/kept").c_str(), 0750);
    const mode_t old = umask(mask);
    auto st = EnsureDir(t.path() + "/kept/a/b/c");
    // The umask belongs to the whole process; it is put back before any assert can leave the loop.
    umask(old);
    ASSERT_TRUE(st.ok()) << st.error().text();
    for (auto sub : {"/kept/a", "/kept/a/b", "/kept/a/b/c"})
      EXPECT_EQ(modeOf(t.path() + sub), 0700);
    EXPECT_EQ(modeOf(t.path() + "/kept"), 0750) << "a folder that was there is left alone";
  }
}

bool trusted(const std::string& path) {
  return OpenTrusted(path).ok();
}

TEST(OpenTrusted, RootRefusesFoldersOthersControl) {
  TempDir t;
  // An ordinary user cannot give a folder to someone else, so only the user's own folder and a
  // missing one are tried.
  if (geteuid() != 0) {
    EXPECT_TRUE(trusted(t.path()));
    EXPECT_FALSE(trusted(t.path() + "/missing"));
    return;
  }
  std::string good = t.path() + "/good";
  ASSERT_TRUE(EnsureDir(good).ok());
  EXPECT_TRUE(trusted(good)) << OpenTrusted(good).error().text();

  std::string open = t.path() + "/open";
  ASSERT_TRUE(EnsureDir(open).ok());
  chmod(open.c_str(), 0777);
  EXPECT_FALSE(trusted(open));

  std::string foreign = t.path() + "/foreign";
  ASSERT_TRUE(EnsureDir(foreign).ok());
  // The id only has to differ from root's 0; the mode stays at 0700, so the owner alone causes the
  // refusal.
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(trusted(foreign));

  // A folder inside one that another user may rename things in.
  std::string parent = t.path() + "/shared";
  // Both folders start as root's with 0700 and only the outer one is opened up, so the refusal of
  // inner comes from the folder above it.
  ASSERT_TRUE(EnsureDir(parent + "/inner").ok());
  chmod(parent.c_str(), 0777);
  EXPECT_FALSE(trusted(parent + "/inner"));
  // ...also when a path of root's own links leads into it.
  ASSERT_EQ(symlink(parent.c_str(), (t.path() + "/roots-link").c_str()), 0);
  EXPECT_FALSE(trusted(t.path() + "/roots-link/inner"));

  EXPECT_FALSE(trusted(t.path() + "/missing"));
}

TEST(OpenTrusted, RootTrustsNoLinkOfAnotherUserOnTheWay) {
  TW_REQUIRE_ROOT();
  TempDir t;
  ASSERT_TRUE(EnsureDir(t.path() + "/good/core").ok());
  const std::string roots = t.path() + "/roots", others = t.path() + "/others";
  ASSERT_EQ(symlink("good", roots.c_str()), 0);
  ASSERT_EQ(symlink("good", others.c_str()), 0);
  // lchown changes the link itself; chown would follow it and give away the good folder.
  ASSERT_EQ(lchown(others.c_str(), 65534, 65534), 0);

  // Both links lead to the same folder and differ only in their owner, so the owner decides.
  EXPECT_TRUE(trusted(roots + "/core")) << OpenTrusted(roots + "/core").error().text();
  auto st = OpenTrusted(others + "/core");
  ASSERT_FALSE(st.ok()) << "the link points at a good folder now, but its owner can re-point it";
  EXPECT_NE(st.error().text().find("через ссылку " + others), std::string::npos)
      << st.error().text();
  // Root's own link is accepted on the way to a folder but not as the last part of the path.
  EXPECT_FALSE(trusted(roots)) << "the folder itself must not be a link";
}

using testsupport::AsHomelessUser;
using testsupport::UnusedUid;

// Turns a result into plain text, so that a callback run as another user can return it and the
// exact refusal can be compared.
std::string verdict(const Result<std::string>& r) {
  return r.ok() ? "accepted" : r.error().text();
}

// Without a home folder a user's data folder sits in the shared temporary folder, where another
// local user may make its folders first and plant a core and a proxy restore record in them.
TEST(CheckedDir, FoldersAnotherUserPlantedAreRefused) {
  TW_REQUIRE_ROOT();
  TempDir t;
  // Lets other users pass through to tmp.
  chmod(t.path().c_str(), 0755);
  const std::string tmp = t.path() + "/tmp";
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  // The mode of a shared temporary folder: everyone may create entries, but the sticky bit keeps
  // users from renaming or removing each other's. Set by chmod because the umask would trim
  // mkdir's mode.
  chmod(tmp.c_str(), 01777);
  const uid_t attacker = UnusedUid(43210), victim = UnusedUid(attacker + 1);
  // The same path the code derives for a user without a home: a folder named after the uid, with
  // the edition's folder inside.
  const std::string own = tmp + "/tarnwick-" + std::to_string(victim);
  const std::string data = own + "/" + brand::Current().DataDir;

  struct Plant {
    const char* name;
    bool whole;           // the data folder, its core and record too, not only the folder above
    std::string refusal;  // the words of CheckedDir's error
  };
  // In the first case the data folder itself has the wrong owner. In the second it does not exist
  // yet, and the refusal names the folder above it, whose owner could swap what lies inside.
  const Plant plants[] = {
      {"the data folder with a core and a restore record", true, texts::dataFolderForeign(data)},
      {"only the user's folder in the temporary one", false, texts::replaceableAbove(data, own)},
  };
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.name);
    // Each case starts without the folders of the one before.
    fs::remove_all(own);
    EXPECT_EQ(AsHomelessUser(attacker, tmp,
                             [&] {
                               // create_directories makes the parents too, so the longer path
                               // yields own, data and core, the shorter one only own.
                               const std::string made = p.whole ? data + "/core" : own;
                               fs::create_directories(made);
                               // In the second case data and core do not exist and are skipped.
                               for (const std::string& d : {own, data, data + "/core"})
                                 if (fs::exists(d)) chmod(d.c_str(), 0777);
                               if (p.whole) {
                                 std::ofstream(data + "/core/xray") << "#!/bin/sh\necho planted\n";
                                 chmod((data + "/core/xray").c_str(), 0777);
                                 std::ofstream(data + "/proxy-restore.json")
                                     << R"({"host":"attacker.test","port":3128})";
                               }
                               return std::string("planted");
                             }),
              "planted");
    // Gathers three answers in one string, a line each: the verdict, whether the core folder
    // opens, and the path from Sub. Sub names the path even when the folder is refused, so only
    // the check on disk below shows that nothing was made.
    const std::string got = AsHomelessUser(victim, tmp, [] {
      std::string out = verdict(CheckedDir()) + "\n";
      auto core = OpenTrusted(Dir() + "/core");
      out += core.ok() ? "core accepted" : "core refused";
      return out + "\n" + Sub("logs");
    });
    EXPECT_EQ(got, p.refusal + "\n" + "core refused" + "\n" + data + "/logs");
    EXPECT_FALSE(fs::exists(data + "/logs")) << "nothing is made in a refused folder";
  }

  // Nothing planted: the user's own folders, closed to everyone else.
  fs::remove_all(own);
  // CheckedDir makes the missing folders itself, which is why their modes can be read afterwards.
  EXPECT_EQ(AsHomelessUser(victim, tmp, [] { return verdict(CheckedDir()); }), "accepted");
  EXPECT_EQ(modeOf(own), 0700);
  EXPECT_EQ(modeOf(data), 0700);
}

TEST(CheckedDir, RootRefusesAUsersDataFolderAsAWhole) {
  TW_REQUIRE_ROOT();
  TempDir t;
  const std::string data = t.path() + "/data";
  ASSERT_TRUE(EnsureDir(data).ok());
  EnvVar v("TARNWICK_DATA_DIR", data);
  EXPECT_EQ(verdict(CheckedDir()), "accepted");

  ASSERT_EQ(chown(data.c_str(), 65534, 65534), 0);
  EXPECT_EQ(verdict(CheckedDir()), texts::dataFolderForeign(data));
  EXPECT_EQ(Sub("logs"), data + "/logs");
  EXPECT_FALSE(fs::exists(data + "/logs")) << "the store, records and log stay out of it";

  ASSERT_EQ(chown(data.c_str(), 0, 0), 0);
  // Back in root's hands, the folder is refused for its group write bit alone, with the same words
  // as for a foreign owner.
  chmod(data.c_str(), 0770);
  EXPECT_EQ(verdict(CheckedDir()), texts::dataFolderForeign(data)) << "others can write it";
}

// A link where a folder of the data folder belongs (for root, one into a folder only root may
// write): what is written below the name stays in the data folder.
TEST(Sub, ALinkInPlaceOfTheFolderIsNotFollowed) {
  TempDir t;
  const std::string data = t.path() + "/data", elsewhere = t.path() + "/root-only";
  ASSERT_TRUE(EnsureDir(data).ok());
  ASSERT_TRUE(EnsureDir(elsewhere).ok());
  ASSERT_EQ(symlink(elsewhere.c_str(), (data + "/logs").c_str()), 0);
  EnvVar v("TARNWICK_DATA_DIR", data);

  // The path is the same as before the call, but a real folder now stands there in place of the
  // link.
  const std::string logs = Sub("logs");
  EXPECT_EQ(logs, data + "/logs");
  EXPECT_FALSE(fs::is_symlink(logs));
  EXPECT_TRUE(fs::is_directory(logs));
  ASSERT_TRUE(WriteAtomic(logs + "/tarnwick.log", "line").ok());
  EXPECT_EQ(readFile(data + "/logs/tarnwick.log"), "line");
  // The folder the link led to stayed empty, so the log went into the data folder.
  EXPECT_EQ(entries(elsewhere), 0u);
}

}  // namespace
}  // namespace tw::appdir
