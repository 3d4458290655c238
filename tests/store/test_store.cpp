// Subscriptions in the store, files that cannot be used, and saves that fail.
#include <gtest/gtest.h>

#include <future>
#include <span>
#include <thread>
#include <type_traits>

#include "model/fields.h"
#include "store/store.h"
#include "store_fixture.h"

namespace tw::store {
namespace {

using testing::FakeFiles;
using testing::sub;
using testing::urls;

const std::string kPath = "/data/state.json";
const std::string kBroken = "/data/state.json.broken";

struct Opened {
  std::shared_ptr<FakeFiles> files = std::make_shared<FakeFiles>();
  std::vector<std::string> errors;
  std::unique_ptr<Store> store;

  // Through other files over the same ones, when given.
  void open(std::shared_ptr<Files> through = nullptr) {
    Options o;
    o.path = kPath;
    o.edition = &brand::Release();
    o.files = through ? std::move(through) : files;
    o.onError = [this](const Error& e) { errors.push_back(e.text()); };
    store = Store::Open(o);
  }
};

TEST(Subscriptions, UpsertKeepsPositionAndFirstAddedTime) {
  Opened o;
  o.open();
  ASSERT_TRUE(o.store->Upsert(sub("a", 5), 100).ok());
  ASSERT_TRUE(o.store->Upsert(sub("b"), 200).ok());
  ASSERT_TRUE(o.store->Upsert(sub("c", -1), 300).ok());
  auto subs = o.store->Subscriptions();
  EXPECT_EQ(subs[0].AddedAtMillis, 5);    // its own time
  EXPECT_EQ(subs[1].AddedAtMillis, 200);  // none given: now
  EXPECT_EQ(subs[2].AddedAtMillis, 300);

  model::Subscription newer = sub("b", 999, 3);
  newer.Title = "Новое имя";
  ASSERT_TRUE(o.store->Upsert(newer, 400).ok());
  subs = o.store->Subscriptions();
  EXPECT_EQ(urls(*o.store), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(subs[1].Title, "Новое имя");
  EXPECT_EQ(subs[1].Servers.size(), 3u);
  EXPECT_EQ(subs[1].AddedAtMillis, 200);  // the stored time, not the new record's
  EXPECT_EQ(o.files->writes, 4);
}

TEST(Subscriptions, AServerTheFileCouldNotGiveBackIsNeverStored) {
  Opened o;
  o.open();
  ASSERT_TRUE(o.store->Upsert(sub("a"), 100).ok());
  for (std::string protocol : {"vless", "", "WIREGUARD"}) {
    model::Subscription bad = sub("b", 0, 2);
    bad.Servers[1].Protocol = protocol;
    auto st = o.store->Upsert(bad, 200);
    ASSERT_FALSE(st.ok()) << protocol;
    EXPECT_EQ(st.error().text(),
              "подписка не сохранена: неизвестный протокол сервера: \"" + protocol + "\"");
  }
  EXPECT_EQ(urls(*o.store), (std::vector<std::string>{"a"}));
  o.open();  // what was saved still reads back whole
  EXPECT_EQ(urls(*o.store), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(o.errors.empty());
}

TEST(Subscriptions, UpsertOfAStoredRecordWithoutTimeTakesNow) {
  Opened o;
  o.files->files[kPath] = R"({"subscriptions":[{"url":"a","addedAtMillis":0}]})";
  o.open();
  ASSERT_TRUE(o.store->Upsert(sub("a", 77), 500).ok());
  EXPECT_EQ(o.store->Subscription("a")->AddedAtMillis, 500);
}

TEST(Subscriptions, LookupIsExact) {
  Opened o;
  o.open();
  ASSERT_TRUE(o.store->Upsert(sub("https://Panel/x"), 1).ok());
  EXPECT_TRUE(o.store->Subscription("https://Panel/x").has_value());
  EXPECT_FALSE(o.store->Subscription("https://panel/x").has_value());
  EXPECT_FALSE(o.store->Subscription("https://Panel/x ").has_value());
}

TEST(Subscriptions, RemoveEveryMatchAndAlwaysSave) {
  Opened o;
  o.files->files[kPath] = R"({"subscriptions":[{"url":"a"},{"url":"b"},{"url":"a"},{"url":"c"}]})";
  o.open();
  ASSERT_TRUE(o.store->Remove("a").ok());
  EXPECT_EQ(urls(*o.store), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(o.files->writes, 1);
  ASSERT_TRUE(o.store->Remove("nothing").ok());
  EXPECT_EQ(o.files->writes, 2);
}

struct MoveCase {
  const char* url;
  int64_t delta;
  std::vector<std::string> order;
  bool saved;
};

TEST(Subscriptions, MoveSwapsWithinTheList) {
  const MoveCase cases[] = {
      {"a", 1, {"b", "a", "c", "d"}, true},          {"d", -3, {"d", "b", "c", "a"}, true},
      {"b", 2, {"a", "d", "c", "b"}, true},          {"c", 0, {"a", "b", "c", "d"}, true},
      {"a", -1, {"a", "b", "c", "d"}, false},        {"d", 1, {"a", "b", "c", "d"}, false},
      {"b", 3, {"a", "b", "c", "d"}, false},         {"b", INT64_MAX, {"a", "b", "c", "d"}, false},
      {"c", INT64_MIN, {"a", "b", "c", "d"}, false}, {"x", 1, {"a", "b", "c", "d"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + std::to_string(c.delta));
    Opened o;
    o.files->files[kPath] =
        R"({"subscriptions":[{"url":"a"},{"url":"b"},{"url":"c"},{"url":"d"}]})";
    o.open();
    ASSERT_TRUE(o.store->Move(c.url, c.delta).ok());
    EXPECT_EQ(urls(*o.store), c.order);
    EXPECT_EQ(o.files->writes, c.saved ? 1 : 0);
  }
}

TEST(Subscriptions, CopiesOutAndBackIn) {
  Opened o;
  o.open();
  ASSERT_TRUE(o.store->Upsert(sub("a", 1, 2), 1).ok());
  auto copy = o.store->Subscriptions();
  copy[0].Servers.clear();
  EXPECT_EQ(o.store->Subscriptions()[0].Servers.size(), 2u);
  Opened again;
  again.files = o.files;
  again.open();
  EXPECT_EQ(again.store->Subscriptions(), o.store->Subscriptions());
}

// Records are handed out shared, not copied, and a later change never reaches one handed out.
TEST(Subscriptions, RecordsHandedOutKeepWhatTheyHeld) {
  Opened o;
  o.open();
  ASSERT_TRUE(o.store->Upsert(sub("a", 1, 2), 1).ok());
  ASSERT_TRUE(o.store->Upsert(sub("b", 1, 1), 1).ok());
  auto records = o.store->Records();
  Store::Record a = o.store->RecordOf("a");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], a) << "the stored record itself";
  EXPECT_EQ(o.store->RecordOf("none"), nullptr);

  ASSERT_TRUE(o.store->Upsert(sub("a", 1, 5), 2).ok());
  ASSERT_TRUE(o.store->Move("b", -1).ok());
  ASSERT_TRUE(o.store->Remove("b").ok());
  EXPECT_EQ(a->Servers.size(), 2u);
  EXPECT_EQ(records[1]->URL, "b");
  EXPECT_EQ(o.store->RecordOf("a")->Servers.size(), 5u);
  EXPECT_EQ(*o.store->RecordOf("a"), o.store->Subscriptions()[0]);
}

// Puts bytes that are not UTF-8 into the k-th field of the table; false when it holds no text
// (or the protocol, which a store refuses when it is not known, or the address the test looks
// the record up by).
template <class Record, class Fields>
bool breakText(Record& r, const Fields& fields, size_t k) {
  bool done = false;
  ojson::visitFields(r, fields, [&](size_t i, const auto& f, auto& v) {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
      if (i == k && f.key != "protocol" && f.key != "url") {
        v = "x\xff";
        done = true;
      }
    }
  });
  return done;
}

// Whichever text of the record holds such bytes, the memory holds what the file gives back.
TEST(Subscriptions, BrokenBytesInAnyTextAreHeldAsTheFileGivesThemBack) {
  std::vector<model::Subscription> cases;
  for (size_t k = 0; k < model::ServerFields().size(); ++k) {
    auto s = sub("a", 1, 1);
    if (breakText(s.Servers[0], model::ServerFields(), k)) cases.push_back(s);
  }
  for (size_t k = 0; k < model::InfoFields().size(); ++k) {
    auto s = sub("a", 1, 1);
    if (breakText(s.Info, model::InfoFields(), k)) cases.push_back(s);
  }
  for (size_t k = 0; k < model::SubscriptionFields().size(); ++k) {
    auto s = sub("a", 1, 1);
    if (breakText(s, model::SubscriptionFields(), k)) cases.push_back(s);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Opened o;
    o.open();
    ASSERT_TRUE(o.store->Upsert(cases[i], 1).ok());
    Opened again;
    again.files = o.files;
    again.open();
    EXPECT_EQ(o.store->Subscriptions(), again.store->Subscriptions());
    EXPECT_NE(o.store->Subscriptions()[0], cases[i]) << "held repaired";
  }
}

// A save writes what encoding the whole content at once gives, whatever changed before it.
TEST(SavedForm, EqualsTheWholeContentEncodedAfterEveryKindOfChange) {
  Opened o;
  o.files->files[kPath] = R"({"subscriptions":[{"url":"a"},{"url":"b"}]})";
  o.open();
  auto expect = [&] {
    ojson::Array subs;
    for (const auto& s : o.store->Subscriptions()) subs.push_back(model::ToJson(s));
    ojson::Ordered doc{{"settings", ToJson(o.store->Settings())},
                       {"subscriptions", subs.empty() ? ojson::Value() : ojson::Value(subs)}};
    EXPECT_EQ(o.files->files[kPath], ojson::Encode(doc, ojson::EncodeOptions{"", true}).value());
  };
  ASSERT_TRUE(o.store->Upsert(sub("c", 1, 2), 1).ok());
  expect();
  // A list long enough to be written in several parts, between two short ones.
  ASSERT_TRUE(o.store->Upsert(sub("long", 1, 6000), 1).ok());
  expect();
  EXPECT_GT(o.files->files[kPath].size(), size_t{1} << 20);
  ASSERT_TRUE(o.store->Remove("long").ok());
  model::Subscription changed = sub("b", 1, 3);
  changed.Title = "<b> & co";
  ASSERT_TRUE(o.store->Upsert(changed, 2).ok());
  expect();
  ASSERT_TRUE(o.store->Move("c", -2).ok());
  expect();
  ASSERT_TRUE(o.store->Remove("a").ok());
  expect();
  o.store->UpdateSettings([](Settings& s) { s.HWID = "x"; });
  expect();
  ASSERT_TRUE(o.store->Remove("b").ok());
  ASSERT_TRUE(o.store->Remove("c").ok());
  expect();
  EXPECT_NE(o.files->files[kPath].find(R"("subscriptions":null})"), std::string::npos);
}

// Each of these files fails to decode: set aside, defaults, and a fresh file at the next change.
TEST(BrokenFile, SetAsideAndStartAfresh) {
  const char* files[] = {
      "{not json",
      R"({"settings":{"mode":5}})",
      R"({"settings":{"routes":{"sites":[{"addr":1}]}}})",
      R"({"subscriptions":{"url":"a"}})",
      R"({"subscriptions":[{"url":"a","servers":[{"protocol":"SOCKS"}]}]})",
      R"([1,2,3])",
      "",
  };
  for (const char* text : files) {
    SCOPED_TRACE(text);
    Opened o;
    o.files->files[kPath] = text;
    o.files->files[kBroken] = "an older broken file";
    o.open();
    EXPECT_TRUE(o.store->Subscriptions().empty());
    EXPECT_EQ(o.store->Settings().Routes.Packs, (std::vector<std::string>{"ru", "lan"}));
    EXPECT_EQ(o.files->files[kBroken], text);
    EXPECT_FALSE(o.files->files.count(kPath));
    EXPECT_TRUE(o.errors.empty());  // nothing the user can do about it
    ASSERT_TRUE(o.store->Upsert(sub("new"), 1).ok());
    EXPECT_TRUE(o.files->files.count(kPath));
  }
}

TEST(BrokenFile, KeptWhenItCannotBeSetAside) {
  Opened o;
  o.files->files[kPath] = R"({"settings":{"mode":5},"subscriptions":[{"url":"precious"}]})";
  o.files->failRenames = true;
  o.open();
  ASSERT_EQ(o.errors.size(), 1u);
  auto st = o.store->Upsert(sub("new"), 1);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(o.files->writes, 0);
  EXPECT_NE(o.files->files[kPath].find("precious"), std::string::npos);
  EXPECT_TRUE(st.error().text().starts_with("настройки не сохранены: файл «/data/state.json»"))
      << st.error().text();
  EXPECT_EQ(urls(*o.store), std::vector<std::string>{"new"});  // kept in memory
}

TEST(UnreadableFile, TransientFailureIsRetriedAndTheFileRead) {
  Opened o;
  o.files->files[kPath] = R"({"subscriptions":[{"url":"mine"}]})";
  o.files->failReads = 2;
  o.open();
  EXPECT_EQ(urls(*o.store), std::vector<std::string>{"mine"});
  EXPECT_EQ(o.files->reads, 3);
  EXPECT_EQ(o.files->pauses, 2);
  EXPECT_TRUE(o.errors.empty());
  EXPECT_FALSE(o.files->files.count(kBroken));
}

TEST(UnreadableFile, SetAsideBeforeTheFirstChangeCanOverwriteIt) {
  Opened o;
  o.files->files[kPath] = R"({"subscriptions":[{"url":"mine"}]})";
  o.files->failReads = 100;
  o.open();
  EXPECT_EQ(o.files->reads, 3);
  EXPECT_TRUE(o.store->Subscriptions().empty());
  ASSERT_EQ(o.errors.size(), 1u);
  EXPECT_NE(o.errors[0].find("отложен как «state.json.broken»"), std::string::npos) << o.errors[0];
  ASSERT_TRUE(o.store->Upsert(sub("new"), 1).ok());
  EXPECT_NE(o.files->files[kBroken].find("mine"), std::string::npos);
}

TEST(UnreadableFile, NeverWrittenOverWhenItCannotBeSetAside) {
  Opened o;
  o.files->files[kPath] = R"({"subscriptions":[{"url":"mine"}]})";
  o.files->failReads = 100;
  o.files->failRenames = true;
  o.open();
  Status saved;
  Settings s = o.store->UpdateSettings([](Settings& s) { s.KillSwitch = true; }, &saved);
  EXPECT_FALSE(saved.ok());
  EXPECT_TRUE(s.KillSwitch);
  EXPECT_FALSE(o.store->Remove("x").ok());
  EXPECT_FALSE(o.store->Flush().ok());
  EXPECT_EQ(o.files->writes, 0);
  EXPECT_EQ(o.files->files[kPath], R"({"subscriptions":[{"url":"mine"}]})");
  EXPECT_EQ(o.errors.size(), 4u);  // open, then every change and the flush
}

TEST(FailedSave, ReportedKeptAndRetriedAtTheNextChange) {
  Opened o;
  o.open();
  o.files->failWrites = 1;
  auto st = o.store->Upsert(sub("first"), 1);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "настройки не сохранены: нет места на диске");
  EXPECT_EQ(o.errors, std::vector<std::string>{st.error().text()});
  EXPECT_EQ(urls(*o.store), std::vector<std::string>{"first"});
  EXPECT_FALSE(o.files->files.count(kPath));

  ASSERT_TRUE(o.store->Upsert(sub("second"), 2).ok());
  Opened again;
  again.files = o.files;
  again.open();
  EXPECT_EQ(urls(*again.store), (std::vector<std::string>{"first", "second"}));
}

TEST(FailedSave, FlushWritesOnlyWhatTheFileLacks) {
  Opened o;
  o.open();
  EXPECT_TRUE(o.store->Flush().ok());
  EXPECT_EQ(o.files->writes, 0);
  o.files->failWrites = 1;
  Status saved;
  o.store->UpdateSettings([](Settings& s) { s.WasConnected = true; }, &saved);
  EXPECT_FALSE(saved.ok());
  EXPECT_TRUE(o.store->Flush().ok());
  EXPECT_EQ(o.files->writes, 2);
  EXPECT_TRUE(o.store->Flush().ok());
  EXPECT_EQ(o.files->writes, 2);
  Opened again;
  again.files = o.files;
  again.open();
  EXPECT_TRUE(again.store->Settings().WasConnected);
}

TEST(FailedSave, HookSetLaterIsCalledOutsideTheLock) {
  Opened o;
  o.open();
  std::vector<std::string> seen;
  Store* store = o.store.get();
  o.store->SetErrorHook([&](const Error& e) {
    seen.push_back(e.text());
    // Each would deadlock if called under one of the locks.
    store->Settings();
    EXPECT_TRUE(store->Flush().ok());
  });
  o.files->failWrites = 1;
  EXPECT_FALSE(o.store->Remove("x").ok());
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(o.errors.empty());
}

TEST(Concurrency, ChangesFromManyThreadsAreAllKept) {
  Opened o;
  o.open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        (void)o.store->Upsert(sub("t" + std::to_string(t) + "-" + std::to_string(i)), i + 1);
        o.store->UpdateSettings([](Settings& s) { s.SubRefreshHours++; });
        (void)o.store->Subscriptions();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(o.store->Subscriptions().size(), 100u);
  EXPECT_EQ(o.store->Settings().SubRefreshHours, 100);
  Opened again;
  again.files = o.files;
  again.open();
  EXPECT_EQ(again.store->Subscriptions(), o.store->Subscriptions());
  EXPECT_EQ(again.store->Settings(), o.store->Settings());
}

// Only a hang is caught with it: a correct store answers at once.
constexpr auto kHangGuard = std::chrono::seconds(60);

// Opened over held files, with a list long enough to be written in several parts first.
struct HeldOpen : Opened {
  std::shared_ptr<testing::HeldFiles> held = std::make_shared<testing::HeldFiles>(files);
  HeldOpen() {
    open(held);
    EXPECT_TRUE(store->Upsert(sub("long", 1, 6000), 1).ok());
    held->holdNext = true;
  }
};

// While a save is being written the memory is read at once, and it already holds the change
// being saved: a reader never waits for the disk.
TEST(Concurrency, ReadersAreNotHeldUpByASaveInProgress) {
  HeldOpen o;
  std::thread saver([&] { EXPECT_TRUE(o.store->Upsert(sub("new", 2, 2), 2).ok()); });
  o.held->begun.get_future().wait();
  std::vector<std::string> stored;
  Store::Record fresh;
  Settings settings;
  // On a thread of their own, so that reads held up by the save fail the test instead of
  // hanging it.
  auto reads = std::async(std::launch::async, [&] {
    stored = urls(*o.store);
    fresh = o.store->RecordOf("new");
    settings = o.store->Settings();
  });
  const bool done = reads.wait_for(kHangGuard) == std::future_status::ready;
  o.held->letGo.set_value();
  saver.join();
  reads.get();
  EXPECT_TRUE(done) << "a read waited for the save in progress";
  EXPECT_EQ(stored, (std::vector<std::string>{"long", "new"}));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->Servers.size(), 2u);
  EXPECT_EQ(settings, o.store->Settings());
}

// Two changes whose saves overlap: the newer one, asked while the older one's save is being
// written, is written after it, so the file ends as the memory does, with the newer record.
TEST(Concurrency, AChangeAskedDuringASaveIsWrittenAfterIt) {
  HeldOpen o;
  std::thread older([&] { EXPECT_TRUE(o.store->Upsert(sub("x", 1, 2), 2).ok()); });
  o.held->begun.get_future().wait();
  std::promise<void> asking;
  std::thread newer([&] {
    asking.set_value();
    EXPECT_TRUE(o.store->Upsert(sub("x", 1, 3), 3).ok());
    o.store->UpdateSettings([](Settings& s) { s.Theme = "dark"; });
  });
  // Let go once the newer change is on its way: a store that let it into the memory at once
  // would change the memory amid the older save's encoding.
  asking.get_future().wait();
  o.held->letGo.set_value();
  older.join();
  newer.join();
  EXPECT_EQ(o.store->RecordOf("x")->Servers.size(), 3u);
  Opened again;
  again.files = o.files;
  again.open();
  EXPECT_EQ(again.store->Subscriptions(), o.store->Subscriptions());
  EXPECT_EQ(again.store->Settings(), o.store->Settings());
  EXPECT_EQ(again.store->Settings().Theme, "dark");
}

}  // namespace
}  // namespace tw::store
