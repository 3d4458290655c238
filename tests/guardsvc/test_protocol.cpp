// The request decoder's rules and the answer's exact form.
#include <gtest/gtest.h>

#include "guardsvc/protocol.h"
#include "support/random_record.h"

namespace tw::guardsvc::test {
namespace {

// Checks the request and answer codec on strings alone, with no service or socket running. A table
// of lines fixes which requests decode and what operation they yield, then fully populated records
// pin down each member's value and the exact text written. Round trips are judged by encoding the
// decoded record again and comparing lines, so a record needs no equality operator. Random records
// repeat those round trips over many combinations of members.
struct DecodeCase {
  const char* what;
  const char* line;
  bool decodes;
  // Rows for refused lines leave this out, as it is compared only when the line decodes.
  const char* op = "";
};

TEST(Protocol, DecodesRequestLinesAsTheServiceReadsThem) {
  // Types are enforced only on members the request knows: -1.5e3 passes in the unknown "y", while
  // 1e3 is refused for "port". Unknown members must still be well-formed JSON, so 12abc and tru
  // fail the whole line. The cursor row holds 2^64, one more than 64 bits can carry.
  const DecodeCase cases[] = {
      {"a ping", R"({"op":"ping"})", true, "ping"},
      {"white space around", " \t{ \"op\" : \"ping\" }\r", true, "ping"},
      {"the member name in capitals", R"({"OP":"ping"})", true, "ping"},
      {"the operation in capitals is kept as sent", R"({"op":"PING"})", true, "PING"},
      {"the last of two equal names wins", R"({"op":"a","op":"b"})", true, "b"},
      {"the last of two names equal but for case wins", R"({"op":"a","Op":"b"})", true, "b"},
      {"and the other way round", R"({"Op":"a","op":"b"})", true, "b"},
      {"null keeps the member", R"({"op":"ping","op":null})", true, "ping"},
      {"unknown members of any kind", R"({"x":{"a":[1,{"b":"]"}]},"op":"ping","y":-1.5e3})", true,
       "ping"},
      {"no op", R"({})", true, ""},
      {"an empty op", R"({"op":""})", true, ""},
      {"the line null", "null", true, ""},
      {"an empty line", "", false},
      {"white space only", "   ", false},
      {"not JSON", "ping", false},
      {"port as text", R"({"op":"tun-start","port":"1080"})", false},
      {"a fractional port", R"({"op":"tun-start","port":1.5})", false},
      {"a port in exponent form", R"({"op":"tun-start","port":1e3})", false},
      {"a cursor past 64 bits", R"({"op":"tun-log","cursor":18446744073709551616})", false},
      {"op as a number", R"({"op":5})", false},
      {"a flag as text", R"({"op":"enable","tun":"true"})", false},
      {"apps as text", R"({"op":"enable","apps":"/bin/sh"})", false},
      {"a number among the apps", R"({"op":"enable","apps":["/bin/sh",5]})", false},
      {"a list at the top", R"(["op","ping"])", false},
      {"text after the object", R"({"op":"ping"} x)", false},
      {"a second object", R"({"op":"ping"}{"op":"ping"})", false},
      {"a trailing comma", R"({"op":"ping",})", false},
      {"a bad number in an unknown member", R"({"op":"ping","x":12abc})", false},
      {"a bad literal", R"({"op":"ping","x":tru})", false},
      {"an unclosed text", R"({"op":"ping)", false},
      {"an unclosed object", R"({"op":"ping")", false},
      {"a mismatched bracket", R"({"op":"ping","x":[1}})", false},
  };
  for (const DecodeCase& c : cases) {
    auto r = DecodeRequest(c.line);
    EXPECT_EQ(r.has_value(), c.decodes) << c.what;
    // Both conditions matter: an empty result must not be dereferenced, and a line accepted
    // against its row has already been reported above.
    if (r && c.decodes) {
      EXPECT_EQ(r->op, c.op) << c.what;
    }
  }
}

TEST(Protocol, ReadsEveryMemberOfTheRequest) {
  auto r = DecodeRequest(
      R"({"op":"x","path":"/p","version":"1.2","sig":"s","cursor":9007199254740993,"dry":true,)"
      R"("apps":["/a",null,"/b"],"allowLan":true,"tun":true,"ttl":-5,"updateToken":"T",)"
      R"("config":"{\"a\":\"\u003c\"}\n","port":1080,"logKey":"K","extra":[]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "/p");
  EXPECT_EQ(r->version, "1.2");
  EXPECT_EQ(r->sig, "s");
  // This is 2^53 + 1, which a double cannot hold, so a decoder passing numbers through floating
  // point would give 9007199254740992 here.
  EXPECT_EQ(r->cursor, 9007199254740993);
  EXPECT_TRUE(r->dry);
  // A null in the list becomes an empty string and keeps its place, whereas a number there refuses
  // the whole line.
  EXPECT_EQ(r->apps, (std::vector<std::string>{"/a", "", "/b"}));
  EXPECT_TRUE(r->allowLan);
  EXPECT_TRUE(r->tun);
  EXPECT_EQ(r->ttl, -5);
  EXPECT_EQ(r->updateToken, "T");
  EXPECT_EQ(r->config, "{\"a\":\"<\"}\n");
  EXPECT_EQ(r->port, 1080);
  EXPECT_EQ(r->logKey, "K");

  // What a client writes reads back the same, and leaves out what is empty.
  auto again = DecodeRequest(EncodeRequest(*r));
  ASSERT_TRUE(again);
  EXPECT_EQ(EncodeRequest(*again), EncodeRequest(*r));
  EXPECT_EQ(EncodeRequest(DecodeRequest(R"({"op":"ping","dry":false,"apps":[]})").value()),
            R"({"op":"ping"})");
}

TEST(Protocol, WritesTheAnswerMembersInOrderLeavingOutTheEmptyOnes) {
  Response r;
  r.proto = kProto;
  // These four members are written even when false; the remaining ones appear only once they hold
  // something.
  EXPECT_EQ(EncodeResponse(r), R"({"ok":false,"proto":9,"active":false,"tun":false})");
  r.ok = true;
  r.error = "e";
  r.active = true;
  r.version = "1.0";
  r.tun = true;
  r.log = "l";
  r.lines = {"a", "b"};
  r.cursor = 7;
  r.adapter = "tarnwick0";
  r.died = true;
  r.reason = "why";
  const std::string line = EncodeResponse(r);
  EXPECT_EQ(line, R"({"ok":true,"error":"e","proto":9,"active":true,"version":"1.0","tun":true,)"
                  R"("log":"l","lines":["a","b"],"cursor":7,"adapter":"tarnwick0","died":true,)"
                  R"("reason":"why"})");
  auto back = DecodeResponse(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(EncodeResponse(*back), line);
  // Control characters and line breaks inside texts stay escaped, so an answer is one line.
  r.error = "a\nb\r\x01";
  // A line feed ends each message on the socket, so a raw one inside a text would cut the answer
  // in two.
  EXPECT_EQ(EncodeResponse(r).find('\n'), std::string::npos);
}

// Requests and answers with every member of their tables drawn at random: what a line carries
// reads back to the same record, which writes the same line again.
TEST(Protocol, EveryMemberOfTheTablesGoesAcrossTheLine) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    // Puts the seed in any failure message, so the failing record can be drawn again.
    SCOPED_TRACE(seed);
    testsupport::RandomRecord random(seed);
    auto request = DecodeRequest(EncodeRequest(random.make<Request>()));
    ASSERT_TRUE(request);
    auto again = DecodeRequest(EncodeRequest(*request));
    ASSERT_TRUE(again);
    EXPECT_EQ(EncodeRequest(*again), EncodeRequest(*request));
    EXPECT_EQ(EncodeRequest(*again).find('\n'), std::string::npos);

    auto response = DecodeResponse(EncodeResponse(random.make<Response>()));
    ASSERT_TRUE(response);
    auto back = DecodeResponse(EncodeResponse(*response));
    ASSERT_TRUE(back);
    EXPECT_EQ(EncodeResponse(*back), EncodeResponse(*response));
  }
}

}  // namespace
}  // namespace tw::guardsvc::test
