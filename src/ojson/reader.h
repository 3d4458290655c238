// A JSON text read value by value, for readers that fill their records straight from the text
// instead of from a tree. The texts, numbers, nesting limit and syntax are Decode's: a text that
// Decode takes reads here to the same values, and one it refuses fails here too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ojson/bytes.h"
#include "ojson/lexer.h"
#include "ojson/value.h"

namespace tw::ojson {

class Reader : detail::Lexer {
 public:
  explicit Reader(std::string_view text) : Lexer(text) {}

  // The kind of the next value, told by its first character after white space (Number for
  // anything that is no other kind); nullopt, failing the read, at the end of the text.
  // Inline: an optional returned through memory stalls the load that reads it back.
  [[gnu::always_inline]] std::optional<Kind> peek() {
    skipWs();
    if (atEnd()) return endOfText();
    switch (t_[pos_]) {
      case '{':
        return Kind::Object;
      case '[':
        return Kind::Array;
      case '"':
        return Kind::String;
      case 't':
      case 'f':
        return Kind::Bool;
      case 'n':
        return Kind::Null;
      default:
        return Kind::Number;
    }
  }
  // The next value, which must be of the kind.
  bool text(std::string& out);
  bool number(std::string_view& written);
  bool boolean(bool& out);
  bool null();
  // Passes over the next value of any kind, checked as Decode checks it; *raw gets its text.
  bool skip(std::string_view* raw = nullptr);

  // An object, member by member: after enter() (at '{'), each member() gives the next name and
  // leaves the reader at its value, which the caller reads or skips; false after the closing
  // brace, or on a failure.
  bool enterObject();
  bool member(std::string& name);
  // The same for a caller that knows which name most likely comes next: `quoted` is that name
  // with its quotes (plain ASCII, nothing escaped; empty for none). expected tells whether it
  // came; name views the name read, valid until the next call.
  [[gnu::always_inline]] bool member(std::string_view& name, std::string_view quoted,
                                     bool& expected) {
    // What a compact text holds between two values: a comma (none after the opening brace),
    // the expected name and its colon, all in one comparison of the name's bytes.
    const size_t at = pos_ + (opened_ ? 0 : 1);
    const size_t colonAt = at + quoted.size();
    if (!quoted.empty() && colonAt < t_.size() && !err_ && (opened_ || t_[pos_] == ',') &&
        t_[colonAt] == ':' && detail::sameBytes(t_.data() + at, quoted.data(), quoted.size())) {
      name = std::string_view(t_.data() + at + 1, quoted.size() - 2);
      pos_ = colonAt + 1;
      opened_ = false;
      expected = true;
      return true;
    }
    return anyMember(name, quoted, expected);
  }
  // An array: after enterArray() (at '['), item() is true before each element.
  bool enterArray();
  bool item();

  bool failed() const { return err_.has_value(); }
  // Only white space is left of the text.
  bool finished() {
    skipWs();
    return atEnd();
  }

 private:
  std::optional<Kind> endOfText();
  // member() for all the rest: white space, another name, the end of the object.
  bool anyMember(std::string_view& name, std::string_view quoted, bool& expected);
  bool enter(char open, int& depth);
  // Before the next member or element: true when one follows, false at the closing character.
  bool next(char close);

  int depth_ = 0;
  bool opened_ = false;  // just past an opening character
  std::string scratch_;  // names of skipped members, and names with escapes
};

}  // namespace tw::ojson
