/*
 * Checks the rules behind the list of running programs on made-up data: which processes count, how
 * programs are sorted, where an icon is looked for and how a picture becomes a data address. The
 * process, sorting and icon path tests work on plain values, so they do not depend on what runs or
 * is installed on the machine. The picture tests decode the address again and compare sizes and
 * pixels; the last one writes real files to a temporary folder.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/apps.h"
#include "desktop/desktop_fixture.h"

namespace tw::desktop {
namespace {

using test::decodeDataUrl;

// Each row is a process id, its user and the path it runs. The first match keeps its place and
// spelling: process 10 stands for 11 and 17 too.
TEST(PickExecutables, OnePerFileNameOfTheUsersOwnPrograms) {
  std::vector<ProcessImage> procs = {
      {10, 1000, "/usr/bin/firefox"},
      {11, 1000, "/opt/Firefox/FIREFOX"},  // same file name in other letters and folder
      {12, 1000, "/usr/lib/systemd/systemd"},
      {13, 0, "/usr/bin/Xorg"},  // another user's
      {14, 1000, "/usr/sbin/cupsd"},
      {15, 1000, "/usr/libexec/gvfsd"},
      {16, 1000, "/home/u/Telegram/Telegram"},
      {17, 1000, "/usr/bin/firefox"},
      {18, 1000, ""},
      {19, 1000, "/sbin/agetty"},
      {20, 1000, "/usr/bin/gvfsd"},  // a system copy does not take the name
  };
  // gvfsd from process 20 is listed although 15 has the same file name, so a path must be ruled
  // out by its folder before its name counts as seen.
  EXPECT_EQ(pickExecutables(procs, 1000),
            (std::vector<std::string>{"/usr/bin/firefox", "/home/u/Telegram/Telegram",
                                      "/usr/bin/gvfsd"}));
}

// The fourth field is the parent and the last argument, 50, the program's own id. Process 53 leads
// through 52 to 50 and is dropped. Process 60 is no child of 50, so its path must rule it out, as
// it must for 80, whose parent is another program.
TEST(PickExecutables, NeitherTheProgramItselfNorWhatRunsFromNoFile) {
  std::vector<ProcessImage> procs = {
      {1, 1000, "/usr/lib/systemd/systemd", 0},
      {50, 1000, "/opt/Tarnwick/Tarnwick", 1},  // the program itself
      {51, 1000, "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess", 50},
      {52, 1000, "/usr/bin/bwrap", 50},
      {53, 1000, "/home/u/.local/share/tarnwick/core/xray", 52},  // below a child of its own
      {60, 1000, "/opt/Tarnwick/Tarnwick", 1},  // another copy of it, started apart
      {70, 1000, "/memfd:wayland-cursor", 1},
      {71, 1000, "[anon]", 1},
      {80, 1000, "/usr/lib/x86_64-linux-gnu/webkitgtk-6.0/WebKitNetworkProcess", 90},
      {90, 1000, "/usr/bin/gnome-software", 1},
      {91, 1000, "/usr/lib/firefox-esr/firefox-esr", 1},
      // Parents that loop, as recycled ids can make them, end the walk.
      {100, 1000, "/usr/bin/looped", 101},
      {101, 1000, "/usr/bin/looped-too", 100},
  };
  // firefox-esr stays, so /usr/lib as a whole is not left out. 100 and 101 name each other as
  // parent and never reach 50, so both are listed.
  EXPECT_EQ(pickExecutables(procs, 1000, 50),
            (std::vector<std::string>{"/usr/bin/gnome-software", "/usr/lib/firefox-esr/firefox-esr",
                                      "/usr/bin/looped", "/usr/bin/looped-too"}));
}

TEST(SortApps, ByTitleElseNameWithoutCase) {
  std::vector<RunningApp> apps = {
      {"zed", "/z", "", ""},        {"tg", "/tg", "Telegram", ""}, {"a", "/a", "", ""},
      {"ff", "/ff", "firefox", ""}, {"Браузер", "/b", "", ""},     {"q", "/q", "Яндекс", ""},
      {"q2", "/q2", "яблоко", ""},
  };
  sortApps(apps);
  std::vector<std::string> order;
  for (const auto& a : apps) order.push_back(a.Path);
  // Without case folding "Telegram" would come before "firefox", and "Яндекс" before "яблоко".
  // Folded, the second letters decide the last pair: "б" sorts before "н".
  EXPECT_EQ(order, (std::vector<std::string>{"/a", "/ff", "/tg", "/z", "/b", "/q2", "/q"}));
}

TEST(IconCandidates, ThemeSizesThenPixmaps) {
  std::vector<std::string> folders{"/home/u/.local/share", "/usr/share"};
  auto c = iconCandidates("telegram", folders);
  ASSERT_EQ(c.size(), 14u);
  // Size outranks folder: 48x48 is tried in both folders before 64x64 in the first.
  EXPECT_EQ(c[0], "/home/u/.local/share/icons/hicolor/48x48/apps/telegram.png");
  EXPECT_EQ(c[1], "/usr/share/icons/hicolor/48x48/apps/telegram.png");
  EXPECT_EQ(c[2], "/home/u/.local/share/icons/hicolor/64x64/apps/telegram.png");
  EXPECT_EQ(c[13], "/usr/share/pixmaps/telegram.png");
  // A name that already ends in .png does not get the ending twice.
  EXPECT_EQ(iconCandidates("foo.png", folders)[0],
            "/home/u/.local/share/icons/hicolor/48x48/apps/foo.png");
  // An absolute path is the only candidate, and its ending is compared without case.
  EXPECT_EQ(iconCandidates("/opt/app/icon.PNG", folders),
            std::vector<std::string>{"/opt/app/icon.PNG"});
  EXPECT_TRUE(iconCandidates("/opt/app/icon.svg", folders).empty());
  // A relative path yields nothing, so an entry cannot lead the search out of the icon folders.
  EXPECT_TRUE(iconCandidates("../../etc/passwd", folders).empty());
  EXPECT_TRUE(iconCandidates("", folders).empty());
}

TEST(RgbaDataUrl, KeepsPartialAlphaAndMakesAlphalessOpaque) {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> px;
  // Two pixels, one half transparent: kept as given.
  ASSERT_TRUE(decodeDataUrl(rgbaDataUrl({255, 0, 0, 128, 0, 0, 255, 0}, 2, 1), &w, &h, &px));
  EXPECT_EQ(w, 2u);
  EXPECT_EQ(h, 1u);
  // The second pixel keeps its alpha of 0, because the 128 in the first shows that the picture
  // uses alpha.
  EXPECT_EQ(px, (std::vector<uint8_t>{255, 0, 0, 128, 0, 0, 255, 0}));
  // Every alpha 0: a picture without an alpha channel, shown opaque.
  ASSERT_TRUE(decodeDataUrl(rgbaDataUrl({1, 2, 3, 0, 4, 5, 6, 0}, 1, 2), &w, &h, &px));
  EXPECT_EQ(px, (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
  // One RGBA pixel needs four bytes; a buffer that does not match the size gives an empty string.
  EXPECT_EQ(rgbaDataUrl({1, 2, 3}, 1, 1), "");
  EXPECT_EQ(rgbaDataUrl({}, 0, 0), "");
}

TEST(PngFileDataUrl, OnlyPicturesUpTo64Pixels) {
  auto dir = std::filesystem::temp_directory_path() / ("tw-png-" + std::to_string(getpid()));
  auto png = [&](uint32_t w, uint32_t h) {
    std::string path = (dir / (std::to_string(w) + "x" + std::to_string(h) + ".png")).string();
    // Alpha is 200 like the colours, so the check of px[3] below shows that it is neither lost nor
    // raised to 255.
    test::writePng(path, w, h, std::vector<uint8_t>(size_t(w) * h * 4, 200));
    return path;
  };
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> px;
  ASSERT_TRUE(decodeDataUrl(pngFileDataUrl(png(64, 64)), &w, &h, &px));
  EXPECT_EQ(w, 64u);
  EXPECT_EQ(px[3], 200);
  EXPECT_FALSE(pngFileDataUrl(png(1, 1)).empty());
  // One pixel too wide, then a picture too high only: each side is held to the limit by itself.
  EXPECT_EQ(pngFileDataUrl(png(65, 64)), "");
  EXPECT_EQ(pngFileDataUrl(png(64, 128)), "");
  // The PNG signature is right but no picture follows, so looking at the signature alone would not
  // pass this check.
  test::writeFile((dir / "broken.png").string(), "\x89PNG\r\n\x1a\nnot really");
  EXPECT_EQ(pngFileDataUrl((dir / "broken.png").string()), "");
  EXPECT_EQ(pngFileDataUrl((dir / "missing.png").string()), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tw::desktop
