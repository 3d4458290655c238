// The command-line tool as the maker runs it: a key file made by keygen signs a catalogue that
// the program's own check accepts with the printed public key.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "routes/catalog.h"
#include "tw_paths.h"

namespace {

namespace fs = std::filesystem;

// Owns one test's folder and deletes it on scope exit, also when a failed ASSERT returns early.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the X's in place, so the template needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "tw-sign-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Goes through the shell, so redirections and pipes work. The tests rely only on zero meaning
// success.
int run(const std::string& command) {
  return std::system(command.c_str());
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const char* kCatalog =
    R"({"version":3,"updatedAt":"x","packs":[{"id":"p","name":"P","about":"","act":"block",)"
    R"("icon":"ads","tint":"#000000","rules":[{"domain":["geosite:x"]}]}]})";

TEST(TwSign, KeygenAndEnvelopeMakeACatalogueTheProgramAccepts) {
  TempDir dir;
  const std::string tool = TW_SIGN_TOOL;
  fs::path key = dir.path / "key";
  ASSERT_EQ(run(tool + " keygen " + key.string() + " > " + (dir.path / "pub").string()), 0);
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::string pub = slurp(dir.path / "pub");
  // 44 Base64 characters for the 32-byte key, and the line feed dropped below.
  ASSERT_EQ(pub.size(), 45u);
  pub.pop_back();

  // The temporary stream closes with the statement, so the content is written out before the tool
  // reads it.
  std::ofstream(dir.path / "catalog.json") << kCatalog;
  ASSERT_EQ(run(tool + " envelope --routes --key " + key.string() + " " +
                (dir.path / "catalog.json").string() + " > " + (dir.path / "routes.json").string()),
            0);
  std::string envelope = slurp(dir.path / "routes.json");
  // The prefix must be the one --routes signs with, or the signature would not verify.
  tw::routes::VerifyKey verify{pub, std::string(tw::routes::CatalogPrefix())};
  auto catalog = tw::routes::OpenCatalog(envelope, verify);
  ASSERT_TRUE(catalog.ok()) << catalog.error().text();
  EXPECT_EQ(catalog->Version, 3);

  // A second keygen never replaces a key.
  EXPECT_NE(run(tool + " keygen " + key.string() + " > /dev/null 2>&1"), 0);
}

TEST(TwSign, SignReadsTheKeyFromTheEnvironment) {
  TempDir dir;
  const std::string tool = TW_SIGN_TOOL;
  fs::path key = dir.path / "key";
  ASSERT_EQ(run(tool + " keygen " + key.string() + " > /dev/null"), 0);
  std::string text = slurp(key);
  text.pop_back();
  // The child process inherits this variable, now holding the key text without its line feed.
  ASSERT_EQ(setenv("TW_SIGN_TEST_KEY", text.c_str(), 1), 0);
  fs::path file = dir.path / "data";
  std::ofstream(file) << "hello";
  ASSERT_EQ(run(tool + " sign --prefix kind --key-env TW_SIGN_TEST_KEY " + file.string() + " > " +
                (dir.path / "a").string()),
            0);
  // -n matters: a trailing line feed would make standard input differ from the five bytes in the
  // file.
  ASSERT_EQ(run("echo -n hello | " + tool + " sign --prefix kind --key " + key.string() + " > " +
                (dir.path / "b").string()),
            0);
  // Ed25519 signatures are deterministic, so the same key, prefix and data give the same text.
  EXPECT_EQ(slurp(dir.path / "a"), slurp(dir.path / "b"));
  EXPECT_EQ(slurp(dir.path / "a").size(), 89u);  // 88 Base64 characters and a line feed
  // Neither --prefix nor --routes is given, so argument parsing refuses the call.
  EXPECT_NE(run(tool + " sign --key " + key.string() + " < /dev/null > /dev/null 2>&1"), 0);
}

}  // namespace
