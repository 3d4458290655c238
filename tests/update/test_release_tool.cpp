// The maker's release step and the program's update check meet: tw-sign puts a build onto a
// mirror folder, and the program finds, downloads, verifies and stages it from there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/mirror.h"
#include "tw_paths.h"
#include "update/discovery.h"
#include "update/download.h"
#include "update/fixture.h"
#include "update/staging.h"
#include "util/text.h"

namespace tw::update {
namespace {

namespace fs = std::filesystem;

// Runs the signing tool through the shell to make a key and a release folder, serves that folder
// from a scripted server, and takes the build through check, download and staging for both
// editions. Each step feeds the next: the printed public key goes into the settings, the offer
// found drives the download, and the downloaded path is what gets staged. One temporary folder
// holds the maker's side and the program's data. A result of 0 means the command succeeded.
int run(const std::string& command) {
  return std::system(command.c_str());
}

class ReleaseTool : public ::testing::TestWithParam<bool> {};

TEST_P(ReleaseTool, APublishedBuildIsFoundVerifiedAndStaged) {
  const bool dev = GetParam();
  testsupport::TempDir work;
  // Must be set before StagedDir() is asked for, so that the download lands in this test's folder,
  // where it is read back below.
  testsupport::ScopedEnv data("TARNWICK_DATA_DIR", work.file("data"));
  const std::string tool = TW_SIGN_TOOL;
  const std::string version = dev ? "0.4.56-dev.1" : "0.4.56";
  // The tail differs from the filler, so a download that lost its end would fail the comparison of
  // contents.
  work.write("build", std::string(200000, 'b') + "end");
  work.write("notes.md", "## Изменения\n- Release 0.4.56: новое\n");
  ASSERT_EQ(run(tool + " keygen " + work.file("key") + " > " + work.file("pub")), 0);
  ASSERT_EQ(
      run(tool + " release --edition " + (dev ? "dev" : "release") + " --key " + work.file("key") +
          " --version " + version + " --notes " + work.file("notes.md") +
          " --date 07.03.2025 --forced --out " + work.file("mirror") + " " + work.file("build")),
      0);

  const brand::Passport& edition = dev ? brand::Dev() : brand::Release();
  // A dev feed adds "/dev" to each mirror address itself, so the files are served under it while
  // the settings hold the plain address.
  const std::string folder = dev ? "/dev" : "";
  testsupport::ScriptedServer mirror;
  for (const auto& entry : fs::recursive_directory_iterator(work.file("mirror"))) {
    if (!entry.is_regular_file()) continue;
    std::string rel = fs::relative(entry.path(), work.file("mirror")).string();
    mirror.serve(folder + "/" + rel, testsupport::Reply(work.read("mirror/" + rel)));
  }
  // The dev pair goes from dev.9 to dev.1 and is still an update, because 0.4.56 outranks 0.4.55
  // before the dev numbers count. The trim removes the line break that came with the redirected
  // key.
  Settings settings{dev ? "0.4.55-dev.9" : "0.4.55", "", "", mirror.url(), trim(work.read("pub"))};
  Feed feed = MakeFeed(settings, edition);
  http::Client client;
  auto offer = Check(Context::background(), client, feed, settings.Version);
  ASSERT_TRUE(offer.ok()) << offer.error().text();
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->Version, version);
  EXPECT_TRUE((*offer)->Forced);
  EXPECT_EQ((*offer)->Changelog, "• новое");
  auto path = Download(Context::background(), client, feed, **offer, StagedDir());
  ASSERT_TRUE(path.ok()) << path.error().text();
  EXPECT_EQ(work.read("data/update/Tarnwick-" + version), work.read("build"));
  ASSERT_TRUE(Stage(*path, version).ok());
  EXPECT_EQ(StagedFile(feed, settings.Version, version), *path);
  // Fetches the signature for this version again by itself; it must be the one the manifest
  // offered.
  auto published = Signature(Context::background(), client, feed, version);
  ASSERT_TRUE(published.ok()) << published.error().text();
  EXPECT_EQ(*published, (*offer)->sig);
}

INSTANTIATE_TEST_SUITE_P(Editions, ReleaseTool, ::testing::Values(false, true));

}  // namespace
}  // namespace tw::update
