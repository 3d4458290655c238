// Writing JSON text.
//   EncodeOptions        compact or indented, HTML characters escaped or not
//   Encode               a value as JSON text
//   WrittenAsItStands    whether Encode copies a text without escapes
//   Reindent             a JSON text laid out again, every token as written
//   StreamText           a value written a token at a time, kept as its text
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ojson/value.h"
#include "util/result.h"

namespace tw::ojson {

struct EncodeOptions {
  std::string indent;       // empty: compact
  bool escapeHtml = false;  // write <, > and & as \u003c, \u003e, \u0026
};
// Writes the value; members of Object in byte order, of Ordered as given; numbers as written;
// an Encoded value as its text, laid out and escaped as the options ask; no trailing line feed.
// Fails only for a value that is not valid JSON (a malformed Number).
Result<std::string> Encode(const Value& v, const EncodeOptions& opts = {});
inline Result<std::string> Encode(const Value& v, std::string_view indent) {
  return Encode(v, EncodeOptions{std::string(indent), false});
}
// Whether Encode writes the text as it stands between its quotes: nothing in it to escape.
bool WrittenAsItStands(std::string_view text, const EncodeOptions& opts);

// The JSON text laid out again, one member or element a line, each level indented once more
// by indent, an empty object or array kept as "{}" or "[]", no line break at the end. Every
// token stays exactly as written (texts with their escapes, numbers with their digits, members
// in their order, repeated names too), so the result reads back to what the text reads to.
// Fails, as Decode does, on a text that is no single JSON value or nests deeper than 1000
// levels.
Result<std::string> Reindent(std::string_view text, std::string_view indent);

// A value written a token at a time and kept as its text, for a list whose members are read
// from records and whose tree, built only to be written, would be several times the text: the
// caller opens and closes objects and lists, names each member and writes texts, numbers and
// flags, which come out escaped and laid out as Encode writes them (compact). A token out of its
// place (a member without its name, a name outside an object, a close that matches no open, a
// second value at the top) spoils the text, and value() then fails.
class StreamText {
 public:
  // expected: about how long the text will be, when the caller can tell; room for it is made
  // at once.
  explicit StreamText(size_t expected = 0);
  ~StreamText();
  StreamText(StreamText&&) noexcept;
  StreamText& operator=(StreamText&&) noexcept;

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // Inside an object, before each member's value.
  void name(std::string_view name);
  void text(std::string_view text);
  void number(int64_t number);
  void boolean(bool flag);
  // A whole value in place, written as Encode writes it; a malformed Number spoils the text.
  void value(const Value& v);
  // A member: its name, then its value.
  void member(std::string_view name, std::string_view text);
  // A literal is a text, not the flag it would otherwise convert to.
  void member(std::string_view name, const char* text) { member(name, std::string_view(text)); }
  void member(std::string_view name, int64_t number);
  void member(std::string_view name, bool flag);

  // The text as a value that every writer puts out as Encode would have written the tree;
  // fails for a spoiled text or one with an object or a list left open.
  Result<Value> value() &&;
  // The same as the text itself.
  Result<std::string> text() &&;

 private:
  struct Level {
    bool object;
    bool first = true;
    bool named = false;
  };
  // Before a value: the comma it follows, or the spoiling of a value out of its place.
  void beforeValue();
  // The comma before every item of the level but its first.
  void separate(Level& level);
  void open(char bracket, bool object);
  void close(char bracket, bool object);

  struct Writing;
  std::unique_ptr<Writing> w_;
  std::vector<Level> levels_;
  bool written_ = false;  // the top-level value has begun
  bool spoiled_ = false;
  std::optional<std::string> badNumber_;  // the first malformed Number written
};

}  // namespace tw::ojson
