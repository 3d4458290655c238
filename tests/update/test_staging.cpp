// The staged build in a temporary data folder: what counts as staged, replacing one staged
// build by another, and the rolled-back version.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/support.h"
#include "update/fixture.h"
#include "update/staging.h"

namespace tw::update {
namespace {

// Stages builds in a temporary data folder and checks what is then offered, replaced or dropped. A
// build and its ".sig" file must lie in the update folder before staging, which writes the record
// ready.json; later calls read that record and check it against the installed version and the
// files present. The environment variable points the code under test at the folder, so it is
// declared after the folder it names. The channel supplies the feed.
class Staging : public ::testing::Test {
 protected:
  testsupport::TempDir data;
  testsupport::ScopedEnv env{"TARNWICK_DATA_DIR", data.path()};
  TestChannel ch;

  // A verified download as Download leaves it.
  std::string downloaded(const std::string& version) {
    data.write("update/Tarnwick-" + version, "build " + version);
    data.write("update/Tarnwick-" + version + ".sig", "SIG-" + version + "\n");
    return data.file("update/Tarnwick-" + version);
  }
};

TEST_F(Staging, AStagedBuildIsOfferedWhileItIsNewerAndThere) {
  std::string path = downloaded("0.4.56");
  ASSERT_TRUE(Stage(path, "0.4.56").ok());
  auto s = readStaged();
  ASSERT_TRUE(s);
  // The record keeps a bare file name, not a path, and the signature without the line break its
  // file ended with.
  EXPECT_EQ(*s, (StagedInfo{"0.4.56", "Tarnwick-0.4.56", "SIG-0.4.56"}));
  EXPECT_EQ(StagedVersion(ch.feed(), "0.4.55"), "0.4.56");
  EXPECT_EQ(StagedFile(ch.feed(), "0.4.55", "0.4.56"), path);
  EXPECT_EQ(StagedFile(ch.feed(), "0.4.55", "0.4.57"), "");
  EXPECT_EQ(StagedVersion(ch.feed(), "0.4.56"), "");  // installed: no longer newer
  EXPECT_EQ(StagedFile(ch.feed(), "0.4.56", "0.4.56"), "");
  // The record is still there, but without its file the build no longer counts as staged.
  std::filesystem::remove(path);
  EXPECT_EQ(StagedVersion(ch.feed(), "0.4.55"), "");
}

TEST_F(Staging, StagingAnotherBuildDropsTheFormer) {
  std::string a = downloaded("0.4.56");
  ASSERT_TRUE(Stage(a, "0.4.56").ok());
  // The former build and the new one are the same file here, so clearing away the former must not
  // delete it.
  ASSERT_TRUE(Stage(a, "0.4.56").ok());  // the same file again stays
  EXPECT_TRUE(data.exists("update/Tarnwick-0.4.56"));
  std::string b = downloaded("0.4.57");
  ASSERT_TRUE(Stage(b, "0.4.57").ok());
  EXPECT_FALSE(data.exists("update/Tarnwick-0.4.56"));
  EXPECT_FALSE(data.exists("update/Tarnwick-0.4.56.sig"));
  EXPECT_EQ(StagedVersion(ch.feed(), "0.4.55"), "0.4.57");
  DropStaged();
  EXPECT_FALSE(data.exists("update/Tarnwick-0.4.57"));
  EXPECT_FALSE(data.exists("update/Tarnwick-0.4.57.sig"));
  EXPECT_FALSE(data.exists("update/ready.json"));
  EXPECT_FALSE(readStaged());
  DropStaged();  // nothing staged: nothing to do
}

TEST_F(Staging, AStageWithoutItsSignatureFails) {
  // No ".sig" file is written beside the build, so staging has no signature to record and must
  // leave no record behind.
  data.write("update/Tarnwick-0.4.56", "build");
  EXPECT_FALSE(Stage(data.file("update/Tarnwick-0.4.56"), "0.4.56").ok());
  EXPECT_FALSE(readStaged());
}

TEST_F(Staging, RecordsThatNameNoUsableFile) {
  // The build does exist, so each refusal below is due to the record and not to a missing file.
  data.write("update/Tarnwick-0.4.56", "build");
  // Parent and absolute paths, the two dot names, empty values, a version of the wrong type and
  // text that is not JSON.
  for (const char* record :
       {R"({"version":"0.4.56","file":"../Tarnwick-0.4.56","sig":"s"})",
        R"({"version":"0.4.56","file":"/tmp/Tarnwick-0.4.56","sig":"s"})",
        R"({"version":"0.4.56","file":"..","sig":"s"})",
        R"({"version":"0.4.56","file":".","sig":"s"})",
        R"({"version":"","file":"Tarnwick-0.4.56","sig":"s"})",
        R"({"version":"0.4.56","file":"","sig":"s"})", R"({"version":0,"file":"x"})", "not json"}) {
    data.write("update/ready.json", record);
    EXPECT_FALSE(readStaged()) << record;
    EXPECT_EQ(StagedVersion(ch.feed(), "0.4.55"), "") << record;
    DropStaged();
    // Dropping a refused record must not delete the build, even where only the version is empty
    // and the file name does match.
    EXPECT_TRUE(data.exists("update/Tarnwick-0.4.56")) << record;
  }
}

TEST_F(Staging, TheRolledBackVersion) {
  EXPECT_EQ(BadVersion(), "");
  // The space and line break around the version are trimmed on reading, so it can be compared as
  // it is.
  data.write("update-bad", " 0.4.56\n");
  EXPECT_EQ(BadVersion(), "0.4.56");
  EXPECT_EQ(BadVersionPath(), data.file("update-bad"));
}

}  // namespace
}  // namespace tw::update
