// The store on real files in a temporary data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "store/store.h"
#include "store_fixture.h"

namespace tw::store {
namespace {

using testing::put;
using testing::slurp;
using testing::TempDir;
namespace fs = std::filesystem;

class RealFiles : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path state = dir.path / "state.json";
  fs::path broken = dir.path / "state.json.broken";
  std::vector<std::string> errors;

  std::unique_ptr<Store> open(fs::path path = {}) {
    Options o;
    o.path = (path.empty() ? state : path).string();
    o.edition = &brand::Release();
    o.onError = [this](const Error& e) { errors.push_back(e.text()); };
    return Store::Open(o);
  }
};

model::Subscription sub(std::string url) {
  model::Subscription s;
  s.URL = std::move(url);
  s.Title = "Моя <подписка> & Co";
  model::ServerConfig c = model::NewServerConfig();
  c.Protocol = "TROJAN";
  c.Address = "example.com";
  c.Port = 443;
  c.Password = "secret";
  s.Servers = {c};
  return s;
}

TEST_F(RealFiles, TheDataFolderFromTheEnvironment) {
  ASSERT_EQ(setenv("TARNWICK_DATA_DIR", dir.path.c_str(), 1), 0);
  auto store = Store::Open();
  EXPECT_EQ(store->Path(), state.string());
  EXPECT_FALSE(fs::exists(state));  // nothing is written before the first change
  ASSERT_TRUE(store->Upsert(sub("https://panel/a"), 1).ok());
  ASSERT_TRUE(fs::exists(state));
  // Subscription tokens live in this file: only the user may read it.
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  unsetenv("TARNWICK_DATA_DIR");
}

TEST_F(RealFiles, OpenChangeOpen) {
  {
    auto store = open();
    ASSERT_TRUE(store->Upsert(sub("https://panel/a"), 10).ok());
    ASSERT_TRUE(store->Upsert(sub("local:1"), 20).ok());
    ASSERT_TRUE(store->Move("local:1", -1).ok());
    store->UpdateSettings([](Settings& s) { s.SelectedKey = "k"; });
  }
  std::string text = slurp(state);
  EXPECT_NE(text.find("Моя \\u003cподписка\\u003e \\u0026 Co"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  auto store = open();
  auto subs = store->Subscriptions();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].URL, "local:1");
  EXPECT_EQ(subs[1], [] {
    auto s = sub("https://panel/a");
    s.AddedAtMillis = 10;
    return s;
  }());
  EXPECT_EQ(store->Settings().SelectedKey, "k");
  EXPECT_TRUE(errors.empty());
}

TEST_F(RealFiles, AByteOrderMarkIsSkipped) {
  const std::string body =
      R"({"settings":{"hwid":"abc","routeDefaultsRev":1},"subscriptions":[{"url":"u"}]})";
  put(state, body);
  Settings plain = open()->Settings();
  put(state, "\xEF\xBB\xBF" + body);
  auto store = open();
  EXPECT_EQ(store->Settings(), plain);
  EXPECT_EQ(store->Settings().HWID, "abc");
  EXPECT_EQ(store->Subscriptions().size(), 1u);
  EXPECT_FALSE(fs::exists(broken));
}

TEST_F(RealFiles, ABrokenFileIsSetAsideAndAFreshOneWritten) {
  put(state, "{\"settings\": nope");
  put(broken, "older");
  auto store = open();
  EXPECT_EQ(slurp(broken), "{\"settings\": nope");
  EXPECT_FALSE(fs::exists(state));
  ASSERT_TRUE(store->Upsert(sub("a"), 1).ok());
  EXPECT_EQ(open()->Subscriptions().size(), 1u);
}

TEST_F(RealFiles, AFolderInThePlaceOfTheFileIsSetAside) {
  fs::create_directory(state);
  put(state / "inside", "keep me");
  auto store = open();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(fs::is_directory(broken));
  EXPECT_EQ(slurp(broken / "inside"), "keep me");
  ASSERT_TRUE(store->Upsert(sub("a"), 1).ok());
  EXPECT_TRUE(fs::is_regular_file(state));
}

TEST_F(RealFiles, WhatCannotBeSetAsideIsNeverWrittenOver) {
  fs::create_directory(state);
  put(state / "inside", "keep me");
  put(broken, "a file where the folder would go");
  auto store = open();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_FALSE(store->Upsert(sub("a"), 1).ok());
  EXPECT_TRUE(fs::is_directory(state));
  EXPECT_EQ(slurp(state / "inside"), "keep me");
  EXPECT_EQ(slurp(broken), "a file where the folder would go");
  EXPECT_EQ(store->Subscriptions().size(), 1u);
}

TEST_F(RealFiles, APipeInThePlaceOfTheFileDoesNotHoldTheStart) {
  ASSERT_EQ(mkfifo(state.c_str(), 0600), 0);
  auto store = open();
  EXPECT_TRUE(fs::is_fifo(broken));
  ASSERT_TRUE(store->Upsert(sub("a"), 1).ok());
  EXPECT_TRUE(fs::is_regular_file(state));
}

// The read takes the file's size from its stat, yet keeps reading to the end: a file that grew
// since, as a file whose stat tells nothing (the kernel's own) stands for here, comes whole.
TEST_F(RealFiles, AReadComesWholeWhateverSizeTheStatTold) {
  const std::string big(200000, 'x');
  put(state, big);
  const std::string empty = (dir.path / "empty").string();
  put(empty, "");
  struct Case {
    std::string path;
    std::function<bool(const std::string&)> whole;
  };
  const std::vector<Case> cases = {
      {state.string(), [&](const std::string& b) { return b == big; }},
      {empty, [](const std::string& b) { return b.empty(); }},
      {"/proc/self/status",
       [](const std::string& b) { return b.starts_with("Name:") && b.ends_with("\n"); }},
  };
  for (const auto& c : cases) {
    auto read = SystemFiles()->Read(c.path);
    ASSERT_EQ(read.outcome, Files::Outcome::Read) << c.path;
    EXPECT_TRUE(c.whole(read.bytes)) << c.path << ": " << read.bytes.size() << " bytes";
  }
}

TEST_F(RealFiles, AFailedSaveIsRetriedWhenTheFolderBecomesUsable) {
  // The data folder's place is taken by a file: nothing can be written below it.
  fs::path blocked = dir.path / "data";
  put(blocked, "not a folder");
  fs::path path = blocked / "state.json";
  auto store = open(path);
  EXPECT_TRUE(errors.empty());  // a missing file, as far as anyone can tell
  auto st = store->Upsert(sub("a"), 1);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().text().starts_with("настройки не сохранены: ")) << st.error().text();
  EXPECT_EQ(errors.size(), 1u);

  fs::remove(blocked);
  fs::create_directory(blocked);
  Status saved;
  store->UpdateSettings([](Settings& s) { s.ShowTech = true; }, &saved);
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  auto again = open(path);
  EXPECT_EQ(again->Subscriptions().size(), 1u);
  EXPECT_TRUE(again->Settings().ShowTech);
  // No temporary file is left behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(blocked)) entries++;
  EXPECT_EQ(entries, 1u);
}

// The file holds U+FFFD for bytes that are not UTF-8; the memory holds the same from the start,
// so that the record a lookup finds before a restart is the one it finds after it.
TEST_F(RealFiles, TextsThatAreNotUtf8AreHeldAsTheFileGivesThemBack) {
  // A stray byte, a cut sequence, an encoded surrogate, an overlong form and a cut sequence at
  // the end.
  const std::string raw =
      "https://panel/\xff"
      "a\xc3"
      "b\xed\xa0\x80"
      "c\xc0\xaf"
      "d\xe2\x82";
  model::Subscription s = sub(raw);
  s.Title = "Подписка \x80";
  s.Servers[0].Name = "Сервер \xf5";
  auto store = open();
  ASSERT_TRUE(store->Upsert(s, 1).ok());
  auto held = store->Subscriptions();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].URL.find('\xff'), std::string::npos);

  auto again = open();
  EXPECT_EQ(again->Subscriptions(), held);
  for (const Store* st : {store.get(), again.get()}) {
    EXPECT_EQ(st->Subscription(held[0].URL), held[0]);
    EXPECT_EQ(st->Subscription(raw), held[0]);  // the address as the caller gave it
  }
  ASSERT_TRUE(again->Move(raw, 0).ok());
  ASSERT_TRUE(again->Upsert(s, 2).ok());
  EXPECT_EQ(again->Subscriptions(), held);
  ASSERT_TRUE(again->Remove(raw).ok());
  EXPECT_TRUE(open()->Subscriptions().empty());
}

}  // namespace
}  // namespace tw::store
