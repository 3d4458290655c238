#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/events.h"
#include "host/fifo.h"
#include "util/text.h"

namespace tw::host {
namespace {

using ojson::Value;

std::string script(std::string_view name, const Value& payload) {
  auto s = DispatchScript(name, payload);
  EXPECT_TRUE(s.ok());
  return s.ok() ? *s : "";
}

TEST(EventQueue, WaitsForThePageThenWakesOncePerBurst) {
  int wakes = 0;
  EventQueue q([&] { ++wakes; });
  ASSERT_TRUE(q.push("a", Value(1)).ok());
  ASSERT_TRUE(q.push("b", Value(2)).ok());
  EXPECT_EQ(wakes, 0);  // the page is not ready: nothing to deliver to
  q.setPageReady(true);
  EXPECT_EQ(wakes, 1);
  ASSERT_TRUE(q.push("c", Value(3)).ok());
  EXPECT_EQ(wakes, 1);  // a drain is already due

  std::string s;
  EXPECT_TRUE(q.take(s, 2));  // more wait; the drainer comes back on its own
  EXPECT_EQ(s, script("a", Value(1)) + script("b", Value(2)));
  EXPECT_FALSE(q.take(s, 2));
  EXPECT_EQ(s, script("c", Value(3)));
  EXPECT_EQ(wakes, 1);

  ASSERT_TRUE(q.push("d", Value(4)).ok());
  EXPECT_EQ(wakes, 2);
  q.setPageReady(false);  // a reload: what comes now waits for the new page
  EXPECT_FALSE(q.take(s, 10));
  EXPECT_EQ(s, "");
  q.setPageReady(true);
  EXPECT_EQ(wakes, 3);
  EXPECT_FALSE(q.take(s, 10));
  EXPECT_EQ(s, script("d", Value(4)));

  q.close();
  ASSERT_TRUE(q.push("e", Value(5)).ok());  // dropped: the window is gone
  EXPECT_EQ(q.waiting(), 0u);
  EXPECT_EQ(wakes, 3);
}

// Four threads send at once while a drainer, woken as the main loop would be, takes batches:
// every event arrives once, each thread's in the order it sent them.
TEST(EventQueue, KeepsEachSendersOrderUnderConcurrency) {
  constexpr int kThreads = 4, kEach = 2500;
  std::mutex mu;
  std::condition_variable cv;
  int pendingWakes = 0;
  EventQueue q([&] {
    std::lock_guard lock(mu);
    ++pendingWakes;
    cv.notify_all();
  });
  q.setPageReady(true);

  std::vector<std::string> delivered;
  std::atomic<bool> sendersDone{false};
  std::thread drainer([&] {
    for (;;) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return pendingWakes > 0 || sendersDone; });
        if (pendingWakes == 0 && q.waiting() == 0) return;
        pendingWakes = 0;
      }
      std::string s;
      bool more = true;
      while (more) {
        more = q.take(s, 64);
        delivered.push_back(s);
      }
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(q.push("tick", ojson::Object{{"i", Value(i)}, {"t", Value(t)}}).ok());
      }
    });
  }
  for (auto& s : senders) s.join();
  {
    std::lock_guard lock(mu);
    sendersDone = true;
    cv.notify_all();
  }
  drainer.join();

  std::string all;
  for (const auto& s : delivered) all += s;
  std::vector<int> last(kThreads, -1);
  int count = 0;
  const std::string head = R"(try{window.twHost.__dispatch("tick",{"i":)";
  for (size_t at = all.find(head); at != std::string::npos; at = all.find(head, at + 1)) {
    const int i = static_cast<int>(std::strtol(all.c_str() + at + head.size(), nullptr, 10));
    const size_t t = all.find(R"("t":)", at) + 4;
    const int thread = static_cast<int>(std::strtol(all.c_str() + t, nullptr, 10));
    EXPECT_EQ(i, last[thread] + 1) << "thread " << thread;
    last[thread] = i;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kEach);
}

// A call waits for the window's thread to run it. The thread runs it; or the window closes
// first and drops it unrun, which must end the wait too: the page-ready hook's resize waiting
// on a main loop that had just quit on SIGTERM held the program's stop for ever.
TEST(RunAndWait, AnswersOnceTheJobRanOrWasDroppedUnrun) {
  for (const bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "closed while waiting" : "drained");
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    Fifo<std::function<void()>> calls([&] {
      std::lock_guard lock(mu);
      woken = true;
      cv.notify_all();
    });
    std::atomic<bool> ran{false};
    bool answer = !closing;
    std::thread caller([&] { answer = RunAndWait(calls, [&] { ran = true; }); });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return woken; });  // the job is queued
    }
    if (closing) {
      calls.close();
    } else {
      std::vector<std::function<void()>> jobs;
      EXPECT_FALSE(calls.take(jobs, 8));
      for (auto& job : jobs) job();
    }
    caller.join();
    EXPECT_EQ(answer, !closing);
    EXPECT_EQ(ran.load(), !closing);
  }

  Fifo<std::function<void()>> closed([] {});
  closed.close();
  bool ran = false;
  EXPECT_FALSE(RunAndWait(closed, [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(DispatchScript, RepairsTextsAndKeepsTheScriptWellFormed) {
  const Value payload = ojson::Object{{"text", Value(std::string("до\xff\xfeпосле"))},
                                      {std::string("ключ\xc3"), Value("\xe2\x80\xa8строка")}};
  const std::string s = script("имя\x80", payload);
  EXPECT_TRUE(isValidUtf8(s));
  EXPECT_EQ(s,
            "try{window.twHost.__dispatch(\"имя\\ufffd\",{\"text\":\"до\\ufffd\\ufffdпосле\","
            "\"ключ\\ufffd\":\"\\u2028строка\"})}catch(e){console.error(e)}\n");
  // A payload kept as its text makes the script its tree would.
  ojson::StreamText text;
  text.beginObject();
  for (const auto& [name, v] : payload.asObject()) {
    text.name(name);
    text.value(v);
  }
  text.endObject();
  EXPECT_EQ(script("имя\x80", std::move(text).value().value()), s);
  // A payload that is no JSON at all is refused, and nothing is queued.
  EventQueue q([] {});
  EXPECT_FALSE(q.push("n", Value(ojson::Number{"1x"})).ok());
  EXPECT_EQ(q.waiting(), 0u);
}

}  // namespace
}  // namespace tw::host
