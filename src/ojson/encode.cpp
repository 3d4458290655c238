#include "ojson/encode.h"

#include <algorithm>
#include <cstring>

#include "ojson/bytes.h"
#include "ojson/lexer.h"
#include "ojson/texts.h"

namespace tw::ojson {

namespace {

using detail::isJsonNumber;
using detail::kHtml;
using detail::kPlain;
using detail::lineSeparatorAt;
using detail::writtenPlainEnd;

uint8_t plainUpToOf(const EncodeOptions& opts) {
  return opts.escapeHtml ? kPlain : kHtml;
}

class Output {
 public:
  char* room(size_t n) {
    if (len_ + n > buf_.size()) grow(n);
    char* p = buf_.data() + len_;
    len_ += n;
    return p;
  }
  void put(char c) { *room(1) = c; }
  void put(std::string_view s) {
    if (!s.empty()) std::memcpy(room(s.size()), s.data(), s.size());
  }
  std::string take() {
    buf_.resize(len_);
    return std::move(buf_);
  }

 private:
  // Kept out of line so that room() stays small enough to inline everywhere.
  [[gnu::noinline]] void grow(size_t n) {
    buf_.resize(std::max({2 * buf_.size(), len_ + n, size_t{64}}));
  }

  std::string buf_;
  size_t len_ = 0;
};

class Writer {
 public:
  explicit Writer(const EncodeOptions& opts) : o_(opts), plainUpTo_(plainUpToOf(opts)) {}

  Status write(const Value& v, int level) {
    switch (v.kind()) {
      case Kind::Null:
        out_.put("null");
        return {};
      case Kind::Bool:
        out_.put(v.asBool() ? "true" : "false");
        return {};
      case Kind::Number:
        if (!isJsonNumber(v.asNumber().text)) {
          return Error(texts::badNumber(v.asNumber().text));
        }
        out_.put(v.asNumber().text);
        return {};
      case Kind::String:
        string(v.asString());
        return {};
      case Kind::Array:
        return list(v.asArray(), level);
      case Kind::Object:
        return members(v.asObject(), level);
      case Kind::Ordered:
        return members(v.asOrdered(), level);
    }
    return {};
  }

  std::string take() { return out_.take(); }

 private:
  void newline(int level) {
    if (o_.indent.empty()) return;
    size_t n = 1 + level * o_.indent.size();
    while (pad_.size() < n) pad_ += pad_.empty() ? "\n" : o_.indent;
    out_.put(std::string_view(pad_).substr(0, n));
  }

  Status list(const Array& a, int level) {
    if (a.empty()) {
      out_.put("[]");
      return {};
    }
    out_.put('[');
    bool first = true;
    for (const Value& e : a) {
      if (!first) out_.put(',');
      first = false;
      newline(level + 1);
      TW_TRY(write(e, level + 1));
    }
    newline(level);
    out_.put(']');
    return {};
  }

  template <class Members>
  Status members(const Members& m, int level) {
    if (m.empty()) {
      out_.put("{}");
      return {};
    }
    out_.put('{');
    bool first = true;
    for (const auto& [name, value] : m) {
      if (!first) out_.put(',');
      first = false;
      newline(level + 1);
      string(name);
      out_.put(o_.indent.empty() ? ":" : ": ");
      TW_TRY(write(value, level + 1));
    }
    newline(level);
    out_.put('}');
    return {};
  }

  void hexEscape(unsigned c) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char e[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    out_.put(std::string_view(e, sizeof e));
  }

  // Writes the escape for what starts at s[i], where the plain run stopped; gives the position
  // after it.
  size_t escapeAt(std::string_view s, size_t i) {
    static constexpr std::pair<char, std::string_view> kShort[] = {
        {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}};
    unsigned char c = static_cast<unsigned char>(s[i]);
    for (const auto& [plain, escaped] : kShort) {
      if (s[i] == plain) {
        out_.put(escaped);
        return i + 1;
      }
    }
    if (c < 0x80) {  // other control characters and, when asked, <, > and &
      hexEscape(c);
      return i + 1;
    }
    if (lineSeparatorAt(s, i)) {
      out_.put(s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029");
      return i + 3;
    }
    out_.put("\\ufffd");  // a byte that starts no valid UTF-8 sequence
    return i + 1;
  }

  void string(std::string_view s) {
    out_.put('"');
    for (size_t i = 0; i < s.size();) {
      size_t end = writtenPlainEnd(s, i, plainUpTo_);
      out_.put(s.substr(i, end - i));
      i = end < s.size() ? escapeAt(s, end) : end;
    }
    out_.put('"');
  }

  const EncodeOptions& o_;
  uint8_t plainUpTo_;  // the byte classes written as they stand
  Output out_;
  std::string pad_;  // a line feed and indents, for newline
};

}  // namespace

Result<std::string> Encode(const Value& v, const EncodeOptions& opts) {
  Writer w(opts);
  TW_TRY(w.write(v, 0));
  return w.take();
}

bool WrittenAsItStands(std::string_view text, const EncodeOptions& opts) {
  return writtenPlainEnd(text, 0, plainUpToOf(opts)) == text.size();
}

namespace {

// Walks a JSON text token by token and writes each token as it stands, with new white space
// between them: texts keep their escapes, numbers their digits, objects their member order and
// their repeated names. Nothing is parsed into values, so nothing written can differ from what
// was read.
// Shares the decoder's lexer, so it refuses exactly what Decode refuses; every token goes out
// as written.
class Reindenter : detail::Lexer {
 public:
  Reindenter(std::string_view text, std::string_view indent) : Lexer(text), indent_(indent) {}

  Result<std::string> run() {
    skipWs();
    if (atEnd()) return Error(texts::kEmptyText);
    if (!value()) return takeError();
    skipWs();
    if (!atEnd()) {
      unexpected(pos_);
      return takeError();
    }
    return out_.take();
  }

 private:
  void newline() {
    out_.put('\n');
    for (int i = 0; i < depth_; ++i) out_.put(indent_);
  }

  // The token the step reads goes out byte for byte.
  template <class Step>
  bool copied(Step step) {
    const size_t start = pos_;
    if (!step()) return false;
    out_.put(t_.substr(start, pos_ - start));
    return true;
  }

  // Objects and arrays: items on lines of their own; an empty one stays on its line.
  bool container(char close) {
    if (tooDeep(++depth_)) return false;
    out_.put(t_[pos_]);
    size_t items = 0;
    bool ok = sequence(close, [&] {
      if (items++) out_.put(',');
      newline();
      return close == '}' ? member() : value();
    });
    if (!ok) return false;
    --depth_;
    if (items) newline();
    out_.put(close);
    return true;
  }

  bool member() {
    skipWs();
    if (atEnd() || t_[pos_] != '"') return unexpected(pos_);
    if (!copied([&] { return skipString(); })) return false;
    skipWs();
    if (atEnd() || t_[pos_] != ':') return unexpected(pos_);
    ++pos_;
    out_.put(": ");
    return value();
  }

  bool value() {
    skipWs();
    if (atEnd()) return unexpected(pos_);
    switch (t_[pos_]) {
      case '{':
        return container('}');
      case '[':
        return container(']');
      case '"':
        return copied([&] { return skipString(); });
      case 't':
        return copied([&] { return literal("true"); });
      case 'f':
        return copied([&] { return literal("false"); });
      case 'n':
        return copied([&] { return literal("null"); });
      default:
        return copied([&] {
          std::string_view text;
          return number(text);
        });
    }
  }

  std::string_view indent_;
  int depth_ = 0;
  Output out_;
};

}  // namespace

Result<std::string> Reindent(std::string_view text, std::string_view indent) {
  return Reindenter(text, indent).run();
}
}  // namespace tw::ojson
