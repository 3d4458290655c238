/*
 * Checks the pieces between the page and the program without opening a window. A message from the
 * page is let in by its token and its kind, an answer goes back as JSON text, and an address is
 * sorted into web, page or neither before a page address is turned into an asset path and looked
 * up. The last test covers the fake window that stands in for the real one. The tests share no
 * state.
 */
#include <gtest/gtest.h>

#include <string>

#include "host/assets.h"
#include "host/bridge.h"
#include "host/fake_host.h"

namespace tw::host {
namespace {

// A message is taken when it is an object with the right token as text and a known call; each
// refused row breaks one of these. The accepted rows also show that name and args are not required
// at this stage: clipboardRead passes without them.
TEST(Bridge, TakesOnlyItsOwnScriptsMessages) {
  const std::string token = NewToken();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_NE(token, NewToken());
  // As long as a real token, so the row using it is refused for its content and not for its
  // length.
  const std::string other(32, '0');
  struct Case {
    std::string text;
    const char* kind;  // nullptr: not taken
  } cases[] = {
      {R"({"token":")" + token + R"(","call":"invoke","name":"A","args":[]})", "invoke"},
      {R"({"token":")" + token + R"(","call":"clipboardRead"})", "clipboardRead"},
      {R"({"token":")" + token + R"(","call":"startDrag"})", "startDrag"},
      {R"({"token":")" + other + R"(","call":"invoke","name":"A","args":[]})", nullptr},
      {R"({"call":"invoke","name":"A","args":[]})", nullptr},
      {R"({"token":5,"call":"invoke"})", nullptr},
      {R"({"token":")" + token.substr(1) + R"(","call":"invoke"})", nullptr},
      {R"({"token":")" + token + R"(","call":"eval"})", nullptr},
      {R"({"token":")" + token + R"("})", nullptr},
      {"[\"" + token + "\"]", nullptr},
      {"не JSON", nullptr},
  };
  for (const auto& c : cases) {
    auto m = OpenMessage(c.text, token);
    if (!c.kind) {
      EXPECT_FALSE(m) << c.text;
    } else {
      // Stops the test here on a refusal, since the lines below dereference m.
      ASSERT_TRUE(m) << c.text;
      EXPECT_EQ(m->kind, c.kind);
      EXPECT_TRUE(m->body.isObject());
    }
  }
  const std::string script = BridgeScript(token, false);
  EXPECT_NE(script.find("const token = \"" + token + "\";"), std::string::npos);
}

// The page gets a well-formed answer even when the operation gave none: an empty error is replaced
// by a general text, and a value that cannot be encoded, here a number spelled "x", turns a
// success into a failure.
TEST(Bridge, AnswersAsTheScriptReadsThem) {
  EXPECT_EQ(AnswerText(Answer{true, ojson::Value("да"), {}}), R"({"ok":true,"value":"да"})");
  EXPECT_EQ(AnswerText(Answer{}), R"({"ok":true,"value":null})");
  EXPECT_EQ(AnswerText(Answer{false, {}, "нет \"так\""}), R"({"ok":false,"error":"нет \"так\""})");
  EXPECT_EQ(AnswerText(Answer{false, {}, ""}), R"({"ok":false,"error":"ошибка без описания"})");
  EXPECT_EQ(AnswerText(Answer{true, ojson::Value(ojson::Number{"x"}), {}}),
            R"({"ok":false,"error":"ответ операции не переводится в JSON"})");
}

TEST(Bridge, AddressesOfThePageAndOfTheWeb) {
  struct Case {
    const char* url;
    bool web;
    bool page;
  } cases[] = {
      {"http://example.org/", true, false},
      {"HTTPS://EXAMPLE.ORG", true, false},
      {"hTtP://x", true, false},
      {"https://", false, false},
      {"ftp://example.org/", false, false},
      {"javascript:alert(1)", false, false},
      {"file:///etc/passwd", false, false},
      {"app://tarnwick/index.html", false, true},
      {"app://tarnwick", false, true},
      {"app://tarnwick?x", false, true},
      {"app://tarnwick.evil/index.html", false, false},
      {"app://tarnwick:8080/", false, false},
      {"app://other/index.html", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWebAddress(c.url), c.web) << c.url;
    EXPECT_EQ(IsPageAddress(c.url), c.page) << c.url;
  }
  EXPECT_EQ(AssetPathOf("app://tarnwick/"), "index.html");
  EXPECT_EQ(AssetPathOf("app://tarnwick"), "index.html");
  EXPECT_EQ(AssetPathOf("app://tarnwick/assets/a.js?v=2#top"), "assets/a.js");
  EXPECT_EQ(AssetPathOf("app://tarnwick//fonts/x.woff2"), "fonts/x.woff2");
}

TEST(Assets, FindsByExactPath) {
  static const unsigned char bytes[] = "<p>";
  // The length 3 leaves out the literal's closing zero byte. The rows are not in sorted order, yet
  // both must be found.
  const Asset table[] = {{"index.html", "text/html", bytes, 3},
                         {"a/b.js", "text/javascript", bytes, 3}};
  EXPECT_EQ(FindAsset(table, "a/b.js"), &table[1]);
  EXPECT_EQ(FindAsset(table, "index.html")->bytes(), "<p>");
  EXPECT_EQ(FindAsset(table, "../index.html"), nullptr);
  EXPECT_EQ(FindAsset(table, "A/B.JS"), nullptr);
}

// The width 800 comes back as 980 while the height stays, and the call list keeps the adjusted
// size. Focus changes, opened addresses and events do not appear in that list, and a refused
// address is not noted as opened.
TEST(FakeHost, KeepsWhatWasAskedAndRefusesWhatTheWindowRefuses) {
  FakeHost h;
  h.resize(800, 900);
  EXPECT_EQ(h.size(), std::make_pair(980, 900));
  h.minimise();
  EXPECT_FALSE(h.state().visible);
  h.raise();
  h.setFocused(false);
  EXPECT_TRUE(h.state().visible);
  EXPECT_FALSE(h.state().active);
  EXPECT_TRUE(h.openURL("HTTP://example.org").ok());
  EXPECT_EQ(h.openURL("file:///etc/passwd").error().text(),
            "в браузере открываются только адреса http и https");
  EXPECT_EQ(h.browser().opened(), std::vector<std::string>{"HTTP://example.org"});
  h.emit("state", ojson::Value(1));
  ASSERT_EQ(h.events().size(), 1u);
  EXPECT_EQ(h.events()[0].first, "state");
  EXPECT_EQ(h.calls(), (std::vector<std::string>{"resize 980x900", "minimise", "raise"}));
}

}  // namespace
}  // namespace tw::host
