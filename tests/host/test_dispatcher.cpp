/*
 * Sends calls written as JSON through the dispatcher and compares what comes back with plain text.
 * A helper turns the callback into a blocking wait, so a table of cases can run one call after
 * another against a shared set of sample operations. The tests for blocked calls and for closing
 * have to act while a call is still running, so they dispatch without waiting and use their own
 * signals to know that it has begun.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/dispatcher.h"

namespace tw::host {
namespace {

using ojson::Value;

// A fatal assertion cannot be used in a function that returns a value, so bad test text is
// reported and a null value goes on in its place.
Value call(std::string_view text) {
  auto v = ojson::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : Value();
}

// Runs calls through a dispatcher and collects their answers.
class Calls {
 public:
  // Log lines may come from a thread running a call while the test reads them, hence the lock.
  explicit Calls(const Operations& ops)
      : d_(ops, [this](std::string_view line) {
          std::lock_guard lock(mu_);
          log_.emplace_back(line);
        }) {}
  // Blocks until the answer comes, so a call left unanswered hangs the test, and one answered
  // twice throws from set_value. The callback shares the promise because it may still be inside
  // set_value when get() returns and this function ends.
  Answer run(std::string_view text) {
    auto done = std::make_shared<std::promise<Answer>>();
    auto answer = done->get_future();
    d_.dispatch(call(text), [done](Answer a) { done->set_value(std::move(a)); });
    return answer.get();
  }
  // Folds an answer into one comparable line: "ok: 7" for the value 7, "error: " and the text for
  // a failure, "ok: ?" for a value that cannot be encoded.
  std::string text(std::string_view text) {
    Answer a = run(text);
    if (!a.ok) return "error: " + a.error;
    return "ok: " + ojson::Encode(a.value).valueOr("?");
  }
  // Returns a copy, so the caller can walk it without holding the lock.
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  Dispatcher& dispatcher() { return d_; }

 private:
  std::mutex mu_;
  std::vector<std::string> log_;
  // Declared last, so it is built after the mutex and the list its log callback uses, and
  // destroyed before them.
  Dispatcher d_;
};

// Covers the forms an operation can take: plain values, nothing, Status, Result, and failures by
// error or by exception. The names are part of the expected texts in the tests below.
Operations sampleOperations() {
  Operations ops;
  ops.bind("Typed", [](std::string s, int64_t n, bool b) {
    return s + ":" + std::to_string(n) + ":" + (b ? "1" : "0");
  });
  ops.bind("Nothing", [] {});
  ops.bind("Okay", []() -> Status { return {}; });
  ops.bind("Refuse", []() -> Status { return Error("нет, и всё"); });
  ops.bind("Silent", []() -> Result<int64_t> { return Error(""); });
  ops.bind("Count", []() -> Result<int64_t> { return int64_t{7}; });
  ops.bind("Same", [](Value v) { return v; });
  ops.bind("Lists", [](std::vector<std::string> l, std::map<std::string, std::string> m) {
    return static_cast<int64_t>(l.size() + m.size());
  });
  ops.bind("Small", [](int n, double d) { return d * n; });
  ops.bind("Throws", []() -> int { throw std::runtime_error("поломка"); });
  // Not a std::exception, so it has no text to pass on and needs a handler of its own kind.
  ops.bind("ThrowsNothing", []() -> int { throw 42; });
  ops.bind("ThrowsEmpty", []() -> int { throw std::runtime_error(""); });
  // The context is supplied by the dispatcher and does not count as an argument: the call passes
  // an empty list.
  ops.bind("Cancelled", [](const Context& ctx) { return ctx.cancelled(); });
  // Added without typed parameters, so it receives the argument list as it came, whatever its
  // length.
  ops.add("Raw", [](const Context&, const Args& args) -> Result<Value> {
    return Value(static_cast<int64_t>(args.size()));
  });
  return ops;
}

TEST(Dispatcher, AnswersInTheFormTheOperationGives) {
  const Operations ops = sampleOperations();
  Calls c(ops);
  struct Case {
    const char* call;
    const char* want;
  } cases[] = {
      {R"({"name":"Typed","args":["x",-3,true]})", R"(ok: "x:-3:1")"},
      {R"({"name":"Nothing","args":[]})", "ok: null"},
      {R"({"name":"Nothing"})", "ok: null"},  // args left out: none
      {R"({"name":"Okay","args":[]})", "ok: null"},
      {R"({"name":"Count","args":[]})", "ok: 7"},
      {R"({"name":"Same","args":[{"a":[1,"b"]}]})", R"(ok: {"a":[1,"b"]})"},
      {R"({"name":"Lists","args":[["a","b"],{"k":"v"}]})", "ok: 3"},
      {R"({"name":"Raw","args":[1,2,3,4]})", "ok: 4"},
      {R"({"name":"Cancelled","args":[]})", "ok: false"},
      {R"({"name":"Refuse","args":[]})", "error: нет, и всё"},
      {R"({"name":"Silent","args":[]})", "error: внутренняя ошибка операции Silent"},
  };
  for (const auto& k : cases) EXPECT_EQ(c.text(k.call), k.want) << k.call;
  // 3 * 0.5 gives 1.5; only the first seven characters, "ok: 1.5", are compared, so the test does
  // not depend on how the number's tail is written.
  EXPECT_EQ(c.text(R"({"name":"Small","args":[3,0.5]})").substr(0, 7), "ok: 1.5");
}

// Arguments must match in count, type and range with no conversion: 1e2 is refused although it
// equals 100, and 3000000000 fits 64 bits but not the int that Small takes. Leaving args out is
// allowed, but giving null is not. The argument texts carry one common marker word, so a single
// search shows whether any of them reached the log.
TEST(Dispatcher, RefusesEachBadCallWithItsTextAndLogsOnlyTheName) {
  const Operations ops = sampleOperations();
  Calls c(ops);
  const std::string badCall =
      "error: неверный вызов: ожидается объект с именем операции и списком аргументов";
  const std::string badArgs = "error: неверные аргументы операции Typed";
  struct Case {
    const char* call;
    std::string want;
  } cases[] = {
      {R"([1,2])", badCall},
      {R"("Typed")", badCall},
      {R"({"args":[]})", badCall},
      {R"({"name":5,"args":[]})", badCall},
      {R"({"name":"Nope","args":[]})", "error: неизвестная операция: Nope"},
      {R"({"name":"Typed","args":"секрет-1"})", badArgs},
      {R"({"name":"Typed","args":null})", badArgs},
      {R"({"name":"Typed","args":["секрет-2",1]})", badArgs},         // missing
      {R"({"name":"Typed","args":["секрет-3",1,true,4]})", badArgs},  // extra
      {R"({"name":"Typed","args":["секрет-4","1",true]})", badArgs},  // text for a number
      {R"({"name":"Typed","args":["секрет-5",1.5,true]})", badArgs},  // not an integer
      {R"({"name":"Typed","args":["секрет-6",1e2,true]})", badArgs},  // not written as one
      {R"({"name":"Typed","args":["секрет-7",99999999999999999999,true]})", badArgs},  // too big
      {R"({"name":"Typed","args":[null,1,true]})", badArgs},
      {R"({"name":"Small","args":[3000000000,1]})", "error: неверные аргументы операции Small"},
      {R"({"name":"Lists","args":[["a",1],{}]})", "error: неверные аргументы операции Lists"},
      {R"({"name":"Lists","args":[[],{"k":1}]})", "error: неверные аргументы операции Lists"},
      {R"({"name":"Throws","args":[]})", "error: поломка"},
      {R"({"name":"ThrowsNothing","args":[]})", "error: внутренняя ошибка операции ThrowsNothing"},
      {R"({"name":"ThrowsEmpty","args":[]})", "error: внутренняя ошибка операции ThrowsEmpty"},
  };
  for (const auto& k : cases) EXPECT_EQ(c.text(k.call), k.want) << k.call;
  // The dispatcher still answers after all of them.
  EXPECT_EQ(c.text(R"({"name":"Count","args":[]})"), "ok: 7");

  const auto log = c.log();
  ASSERT_FALSE(log.empty());
  for (const auto& line : log) EXPECT_EQ(line.find("секрет"), std::string::npos) << line;
  EXPECT_NE(std::find(log.begin(), log.end(), "вызов Nope отклонён: неизвестная операция"),
            log.end());
  // The caller is told the exception's own text, while this log line gives just the operation's
  // name and a general reason.
  EXPECT_NE(std::find(log.begin(), log.end(), "вызов Throws отклонён: сбой внутри операции"),
            log.end());
}

// The line break and the control byte each become "?", the invalid byte becomes the UTF-8
// replacement character, and the Cyrillic letters stay. A name of 200 letters is cut to 64 bytes.
TEST(Dispatcher, LoggedNamesAreCutAndCleaned) {
  EXPECT_EQ(LoggedName("Имя\n\x01ok\xff"), "Имя??ok\xEF\xBF\xBD");
  EXPECT_EQ(LoggedName(std::string(200, 'a')).size(), 64u);
}

// A call that blocks until the test lets it go, and one that answers at once meanwhile.
TEST(Dispatcher, ABlockedCallHoldsUpNoOther) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false, entered = false;
  Operations ops;
  ops.bind("Block", [&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // Waiting lets go of the mutex, so the test can take it to look at entered and to set
    // released.
    cv.wait(lock, [&] { return released; });
    return std::string("отпущена");
  });
  ops.bind("Quick", [] { return int64_t{1}; });
  Calls c(ops);
  auto slow = std::make_shared<std::promise<Answer>>();
  auto slowAnswer = slow->get_future();
  c.dispatcher().dispatch(call(R"({"name":"Block","args":[]})"),
                          [slow](Answer a) { slow->set_value(std::move(a)); });
  {
    // Quick must be sent while Block is really running; otherwise it could finish first and prove
    // nothing.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  // Nothing has released Block yet, so if the two calls shared one thread this line would hang.
  EXPECT_EQ(c.text(R"({"name":"Quick","args":[]})"), "ok: 1");
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  EXPECT_EQ(slowAnswer.get().value.asString(), "отпущена");
}

TEST(Dispatcher, CloseCancelsRunningCallsWaitsForThemAndRefusesLaterOnes) {
  std::promise<void> entered;
  Operations ops;
  ops.bind("Wait", [&](const Context& ctx) -> Result<bool> {
    entered.set_value();
    // The hour is far longer than the test should take: close() has to interrupt the sleep, and
    // the loop then sees the cancellation and ends.
    while (!ctx.sleep(std::chrono::hours(1))) {
      if (ctx.cancelled()) return Error("операция отменена");
    }
    return true;
  });
  std::vector<std::string> log;
  Dispatcher d(ops, [&](std::string_view l) { log.emplace_back(l); });
  std::string answer;
  d.dispatch(call(R"({"name":"Wait","args":[]})"), [&](Answer a) { answer = a.error; });
  // Makes sure that close() meets a call already inside the operation, not one still waiting to
  // start.
  entered.get_future().get();
  d.close();  // returns once the call has answered
  EXPECT_EQ(answer, "операция отменена");
  std::string later;
  d.dispatch(call(R"({"name":"Wait","args":[]})"), [&](Answer a) { later = a.error; });
  // Read straight after dispatch with no wait, so a closed dispatcher must answer before dispatch
  // returns. The operation is not entered again; a second entered.set_value() would throw.
  EXPECT_EQ(later, "программа завершается");
}

}  // namespace
}  // namespace tw::host
