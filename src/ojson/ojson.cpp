#include "ojson/ojson.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ojson/lexer.h"
#include "ojson/texts.h"
#include "util/text.h"

namespace tw::ojson {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

size_t skipDigits(std::string_view s, size_t i) {
  while (i < s.size() && isDigit(s[i])) ++i;
  return i;
}

// The end of the JSON number that starts at s[i], or npos when none starts there. *bad is the
// position of the first character that breaks the grammar (s.size() when the text ended).
size_t scanNumber(std::string_view s, size_t i, size_t* bad) {
  auto fail = [&](size_t at) {
    *bad = at;
    return std::string_view::npos;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !isDigit(s[i])) return fail(i);
  i = s[i] == '0' ? i + 1 : skipDigits(s, i);
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !isDigit(s[i])) return fail(i);
    i = skipDigits(s, i);
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !isDigit(s[i])) return fail(i);
    i = skipDigits(s, i);
  }
  return i;
}

bool isJsonNumber(std::string_view s) {
  size_t bad = 0;
  return scanNumber(s, 0, &bad) == s.size();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character at s[i] as an error message shows it: 'x', or a quoted escape for what is not
// printable.
std::string showChar(std::string_view s, size_t i) {
  size_t n = 1;
  decodeRune(s, i, &n);
  std::string q = quote(s.substr(i, n));
  if (q == "\"'\"") return "'\\''";
  if (q == "\"\\\"\"") return "'\"'";
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

// What a byte is to a JSON text, in this order: copied as it stands in both directions, copied
// unless HTML characters are escaped, ending a run of plain text (quote, backslash, control
// character), or the start of a multi-byte sequence.
enum ByteClass : uint8_t { kPlain, kHtml, kStop, kMultiByte };

constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c >= 0x80) {
      t[c] = kMultiByte;
    } else if (c < 0x20 || c == '"' || c == '\\') {
      t[c] = kStop;
    } else if (c == '<' || c == '>' || c == '&') {
      t[c] = kHtml;
    }
  }
  return t;
}();

uint8_t byteClass(char c) {
  return kByteClass[static_cast<unsigned char>(c)];
}

// The end of the run from i on of bytes of a class up to plainUpTo (kPlain or kHtml), many
// bytes at a time while that many remain: texts are mostly long runs of such bytes.
[[gnu::always_inline]] inline size_t plainRunEnd(std::string_view s, size_t i, uint8_t plainUpTo) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  // Signed, so that bytes from 0x80 on count as below 0x20 too.
  const __m128i firstPlain = _mm_set1_epi8(0x20);
  for (; i + 16 <= s.size(); i += 16) {
    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i stop =
        _mm_or_si128(_mm_cmplt_epi8(w, firstPlain),
                     _mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)));
    if (plainUpTo < kHtml) {
      stop = _mm_or_si128(
          stop, _mm_or_si128(_mm_cmpeq_epi8(w, lt),
                             _mm_or_si128(_mm_cmpeq_epi8(w, gt), _mm_cmpeq_epi8(w, amp))));
    }
    if (int mask = _mm_movemask_epi8(stop))
      return i + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(mask)));
  }
#else
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
    // Each marks the lanes of one kind with their high bit, exactly up to the lowest such lane
    // (a borrow may mark lanes above it), which is the one looked for.
    auto zeroLanes = [](uint64_t v) { return (v - kOnes) & ~v; };
    auto lanesOf = [&](uint64_t w, char c) { return zeroLanes(w ^ (kOnes * uint8_t(c))); };
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      uint64_t stop = (w - kOnes * 0x20) | w;  // below 0x20, or 0x80 and up
      stop |= lanesOf(w, '"') | lanesOf(w, '\\');
      if (plainUpTo < kHtml) stop |= lanesOf(w, '<') | lanesOf(w, '>') | lanesOf(w, '&');
      stop &= kHigh;
      if (stop) return i + static_cast<size_t>(std::countr_zero(stop)) / 8;
    }
  }
#endif
  while (i < s.size() && byteClass(s[i]) <= plainUpTo) ++i;
  return i;
}

// The length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none.
size_t sequenceAt(std::string_view s, size_t i) {
  size_t n = 1;
  decodeRune(s, i, &n);
  return n > 1 ? n : 0;
}

}  // namespace

namespace detail {

bool Lexer::unexpected(size_t at) {
  if (at >= t_.size()) {
    err_ = Error(texts::kUnexpectedEnd);
  } else {
    err_ = Error(texts::unexpectedChar(showChar(t_, at), at));
  }
  return false;
}

bool Lexer::literal(std::string_view word) {
  for (size_t k = 0; k < word.size(); ++k) {
    if (pos_ + k >= t_.size() || t_[pos_ + k] != word[k]) return unexpected(pos_ + k);
  }
  pos_ += word.size();
  return true;
}

bool Lexer::number(std::string_view& text) {
  size_t bad = 0;
  size_t end = scanNumber(t_, pos_, &bad);
  if (end == std::string_view::npos) return unexpected(bad);
  text = t_.substr(pos_, end - pos_);
  pos_ = end;
  return true;
}

bool Lexer::tooDeep(int depth) {
  if (depth <= kMaxDepth) return false;
  err_ = Error(texts::tooDeep(kMaxDepth));
  return true;
}

int Lexer::hex4(size_t i) const {
  if (i + 4 > t_.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = hexValue(t_[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool Lexer::unicodeEscape(std::string& out) {
  int u = hex4(pos_);
  if (u < 0) {
    size_t at = pos_;
    while (at < t_.size() && hexValue(t_[at]) >= 0) ++at;
    return unexpected(at);
  }
  pos_ += 4;
  char32_t r = static_cast<char32_t>(u);
  if (r >= 0xD800 && r < 0xDC00 && pos_ + 1 < t_.size() && t_[pos_] == '\\' &&
      t_[pos_ + 1] == 'u') {
    int lo = hex4(pos_ + 2);
    if (lo >= 0xDC00 && lo < 0xE000) {
      r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
      pos_ += 6;
    }
  }
  if (r >= 0xD800 && r < 0xE000) r = 0xFFFD;
  appendRune(out, r);
  return true;
}

bool Lexer::escape(std::string& out) {
  ++pos_;  // '\\'
  if (pos_ >= t_.size()) return unexpected(pos_);
  char c = t_[pos_++];
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out += c;
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      return unicodeEscape(out);
    default:
      return unexpected(pos_ - 1);
  }
}

size_t Lexer::plainEnd(size_t i) const {
  const size_t n = t_.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(t_[k]); };
  for (;;) {
    i = plainRunEnd(t_, i, kHtml);
    // Texts in Cyrillic and the like are runs of two-byte sequences: those are checked here,
    // the rest as decodeRune reads them.
    while (i < n && byte(i) >= 0x80) {
      if (byte(i) >= 0xC2 && byte(i) <= 0xDF && i + 1 < n && (byte(i + 1) & 0xC0) == 0x80) {
        i += 2;
        continue;
      }
      size_t len = sequenceAt(t_, i);
      if (len == 0) return i;
      i += len;
    }
    if (i >= n || byteClass(t_[i]) == kStop) return i;
  }
}

bool Lexer::string(std::string& out) {
  ++pos_;
  size_t end = plainEnd(pos_);
  if (end < t_.size() && t_[end] == '"') {  // most texts: one copy, nothing to translate
    out.assign(t_.data() + pos_, end - pos_);
    pos_ = end + 1;
    return true;
  }
  out.clear();
  for (;;) {
    out.append(t_.data() + pos_, end - pos_);
    pos_ = end;
    if (pos_ >= t_.size()) return unexpected(pos_);
    unsigned char c = static_cast<unsigned char>(t_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\') {
      if (!escape(out)) return false;
    } else if (c < 0x20) {
      return unexpected(pos_);
    } else {  // a byte that starts no valid UTF-8 sequence
      appendRune(out, 0xFFFD);
      ++pos_;
    }
    end = plainEnd(pos_);
  }
}

}  // namespace detail

namespace {

// Puts the members of a decoded object in byte order of their names, the last of a repeated
// name kept. The objects of a text are mostly records of a few kinds, each kind with its names
// in one order, so the order found for a list of names is kept for the next object with the
// same list.
class MemberOrder {
 public:
  // Moves the members out into the object, which is empty.
  void take(Member* first, Member* last, Object& into) {
    std::vector<Member> out;
    if (inOrder(first, last)) {
      out.assign(std::make_move_iterator(first), std::make_move_iterator(last));
    } else {
      const std::vector<uint32_t>& order = orderOf(first, static_cast<size_t>(last - first));
      out.reserve(order.size());
      for (uint32_t k : order) out.push_back(std::move(first[k]));
    }
    detail::Access::adopt(into, std::move(out));
  }

 private:
  struct Known {
    std::vector<std::string> names;  // as they came
    std::vector<uint32_t> order;     // the positions to take, in byte order of their names
  };

  static bool inOrder(const Member* first, const Member* last) {
    for (const Member* p = first + 1; p < last; ++p) {
      if (!(p[-1].first < p->first)) return false;
    }
    return true;
  }

  static bool sameNames(const Known& k, const Member* m, size_t n) {
    if (k.names.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
      if (k.names[i] != m[i].first) return false;
    }
    return true;
  }

  const std::vector<uint32_t>& orderOf(const Member* m, size_t n) {
    for (const Known& k : known_) {
      if (sameNames(k, m, n)) return k.order;
    }
    Known& k = known_[next_++ % known_.size()];
    k.names.clear();
    for (size_t i = 0; i < n; ++i) k.names.push_back(m[i].first);
    std::vector<uint32_t> sorted(n);
    for (size_t i = 0; i < n; ++i) sorted[i] = static_cast<uint32_t>(i);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](uint32_t a, uint32_t b) { return m[a].first < m[b].first; });
    // Of a run of one name, the last in the text wins: stable sorting leaves it last.
    k.order.clear();
    for (size_t i = 0; i < n; ++i) {
      if (i + 1 < n && m[sorted[i]].first == m[sorted[i + 1]].first) continue;
      k.order.push_back(sorted[i]);
    }
    return k.order;
  }

  std::array<Known, 4> known_;
  size_t next_ = 0;
};

class Parser : detail::Lexer {
 public:
  explicit Parser(std::string_view text) : Lexer(text) {}

  Result<Value> run() {
    skipWs();
    if (atEnd()) return Error(texts::kEmptyText);
    // Parsed in place: a moved Value here trips a false -Wmaybe-uninitialized in GCC 12.
    Result<Value> out{Value()};
    if (!value(*out, 0)) return takeError();
    return out;
  }

 private:
  using Access = detail::Access;

  // out must stay where it is while the value is read, so an array or object is read into a
  // value of the caller's own, never into one of the pending items or members.
  bool value(Value& out, int depth) {
    skipWs();
    if (atEnd()) return unexpected(pos_);
    switch (t_[pos_]) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        // Made at its size straight from the text when there is nothing to translate.
        std::string_view plain;
        if (plainString(plain)) {
          Access::emplace<std::string>(out, plain);
          return true;
        }
        return string(Access::emplace<std::string>(out));
      }
      case 't':
        return literal("true", true, out);
      case 'f':
        return literal("false", false, out);
      case 'n':
        return Lexer::literal("null");
      default: {
        std::string_view text;
        if (!number(text)) return false;
        Access::emplace<Number>(out, Number{std::string(text)});
        return true;
      }
    }
  }

  bool literal(std::string_view word, bool b, Value& out) {
    if (!Lexer::literal(word)) return false;
    Access::emplace<bool>(out) = b;
    return true;
  }

  // The value of a pending item or member: read in place unless it holds items or members of
  // its own, which may move the pending ones.
  template <class Pending, class At>
  bool pendingValue(Pending& pending, size_t i, At at, int depth) {
    skipWs();
    if (atEnd() || (t_[pos_] != '{' && t_[pos_] != '[')) return value(at(pending[i]), depth);
    Value v;
    if (!value(v, depth)) return false;
    at(pending[i]) = std::move(v);
    return true;
  }

  bool array(Value& out, int depth) {
    if (tooDeep(depth)) return false;
    const size_t base = items_.size();
    bool ok = sequence(']', [&] {
      items_.emplace_back();
      return pendingValue(
          items_, items_.size() - 1, [](Value& v) -> Value& { return v; }, depth);
    });
    if (ok) {
      Access::emplace<Array>(out).assign(std::make_move_iterator(items_.begin() + base),
                                         std::make_move_iterator(items_.end()));
    }
    items_.erase(items_.begin() + base, items_.end());
    return ok;
  }

  bool member(int depth) {
    const size_t i = members_.size();
    if (!nameStart()) return false;
    std::string_view plain;
    if (plainString(plain)) {
      members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(plain),
                            std::forward_as_tuple());
    } else {
      members_.emplace_back();
      if (!string(members_[i].first)) return false;
    }
    if (!colon()) return false;
    return pendingValue(
        members_, i, [](Member& m) -> Value& { return m.second; }, depth);
  }

  bool object(Value& out, int depth) {
    if (tooDeep(depth)) return false;
    const size_t base = members_.size();
    bool ok = sequence('}', [&] { return member(depth); });
    if (ok) {
      order_.take(members_.data() + base, members_.data() + members_.size(),
                  Access::emplace<Object>(out));
    }
    members_.erase(members_.begin() + base, members_.end());
    return ok;
  }

  // The elements and members read so far of the arrays and objects being read, innermost
  // last: each array or object is made at its end in one allocation of its final size.
  std::vector<Value> items_;
  std::vector<Member> members_;
  MemberOrder order_;
};

// The text being written, grown in doubling steps: putting a few characters costs a bounds check
// and a copy, not a call that grows a std::string.
// U+2028 and U+2029 end lines in JavaScript, so they are escaped like line feeds.
bool lineSeparatorAt(std::string_view s, size_t i) {
  return s.substr(i, 2) == "\xe2\x80" && i + 2 < s.size() &&
         (s[i + 2] == '\xa8' || s[i + 2] == '\xa9');
}

// The end of the text from i on that the writer copies as it stands, bytes of the classes up to
// plainUpTo (kPlain or kHtml) and valid multi-byte sequences but the line separators.
size_t writtenPlainEnd(std::string_view s, size_t i, uint8_t plainUpTo) {
  for (;;) {
    i = plainRunEnd(s, i, plainUpTo);
    if (i >= s.size() || byteClass(s[i]) != kMultiByte) return i;
    size_t n = sequenceAt(s, i);
    if (n == 0 || lineSeparatorAt(s, i)) return i;
    i += n;
  }
}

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

// from_chars reports overflow and underflow alike; only overflow fails, as in Go's ParseFloat.
bool overflows(std::string_view digits, bool hex) {
  constexpr int64_t kHuge = int64_t{1} << 40;
  size_t expAt = digits.find_first_of(hex ? "pP" : "eE");
  int64_t exp = 0;
  if (expAt != std::string_view::npos) {
    std::string_view e = digits.substr(expAt + 1);
    if (!parseInt64(e, &exp)) exp = e.front() == '-' ? -kHuge : kHuge;
    exp = std::clamp(exp, -kHuge, kHuge);
  }
  if (hex) return exp > 0;
  std::string_view mant = digits.substr(0, expAt);
  size_t dot = mant.find('.');
  size_t intLen = dot == std::string_view::npos ? mant.size() : dot;
  size_t first = mant.find_first_not_of("0.");
  if (first == std::string_view::npos) return false;
  // Decimal position of the first significant digit: 1 for "5", 0 for "0.5", -1 for "0.05".
  int64_t mag = first < intLen ? static_cast<int64_t>(intLen - first)
                               : -static_cast<int64_t>(first - intLen - 1);
  return mag + exp > 0;
}

// Go's float syntax without underscores: decimal with an optional fraction and exponent,
// hexadecimal with a binary exponent, or the words for infinity. Not-a-number fails.
bool parseFloat(std::string_view s, double* out) {
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string lower = asciiLower(body);
  if (lower == "inf" || lower == "infinity") {
    *out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  bool hex = startsWith(lower, "0x");
  std::string_view digits = hex ? body.substr(2) : body;
  // Checked here so that from_chars never sees the words and forms it would take on its own.
  bool seenDigit = false, seenDot = false, seenExp = false;
  for (size_t i = 0; i < digits.size() && !seenExp; ++i) {
    char c = digits[i];
    char lc = static_cast<char>(c | 0x20);
    if (isDigit(c) || (hex && lc >= 'a' && lc <= 'f')) {
      seenDigit = true;
    } else if (c == '.' && !seenDot) {
      seenDot = true;
    } else if (seenDigit && lc == (hex ? 'p' : 'e')) {
      seenExp = true;
      size_t k = i + 1;
      if (k < digits.size() && (digits[k] == '+' || digits[k] == '-')) ++k;
      if (k >= digits.size()) return false;
      for (; k < digits.size(); ++k) {
        if (!isDigit(digits[k])) return false;
      }
    } else {
      return false;
    }
  }
  if (!seenDigit || (hex && !seenExp)) return false;
  double v = 0;
  auto format = hex ? std::chars_format::hex : std::chars_format::general;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, format);
  if (ptr != digits.data() + digits.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    if (overflows(digits, hex)) return false;
    v = 0;
  } else if (ec != std::errc()) {
    return false;
  }
  *out = neg ? -v : v;
  return true;
}

}  // namespace

// ---- Value

Value& Value::operator=(const Value& other) {
  // Through a copy, so that a value given from inside this one is read whole.
  if (this != &other) *this = Value(other);
  return *this;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.b_ == b.b_;
    case Kind::Number:
      return a.n_ == b.n_;
    case Kind::String:
      return a.s_ == b.s_;
    case Kind::Array:
      return a.a_ == b.a_;
    case Kind::Object:
      return a.o_ == b.o_;
    case Kind::Ordered:
      return a.ord_ == b.ord_;
  }
  return false;
}

// ---- Object

void detail::Access::adopt(Object& o, std::vector<Member>&& members) {
  o.block_ = std::move(members);
}

void Object::list() {
  if (listing_) return;
  listing_ = std::make_unique<Listing>();
  listing_->order.resize(block_.size());
  for (size_t i = 0; i < block_.size(); ++i) listing_->order[i] = &block_[i];
}

Object::Object(std::initializer_list<Member> members) {
  for (const Member& m : members) insert(m);
}

Object::Object(const Object& other) {
  std::vector<Member> copy;
  copy.reserve(other.size());
  for (const Member& m : other) copy.push_back(m);
  detail::Access::adopt(*this, std::move(copy));
}

Object::Object(Object&& other) noexcept = default;
Object& Object::operator=(Object&& other) noexcept = default;
Object::~Object() = default;

Object& Object::operator=(const Object& other) {
  if (this != &other) *this = Object(other);
  return *this;
}

void Object::clear() {
  listing_.reset();
  block_.clear();
}

std::pair<size_t, bool> Object::place(std::string_view name) const {
  size_t lo = 0, n = size();
  while (n > 0) {
    size_t half = n / 2;
    if (std::string_view(memberAt(lo + half).first) < name) {
      lo += half + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  return {lo, lo < size() && memberAt(lo).first == name};
}

Object::const_iterator Object::lower_bound(std::string_view name) const {
  return begin() + static_cast<ptrdiff_t>(place(name).first);
}

Object::iterator Object::lower_bound(std::string_view name) {
  return begin() + static_cast<ptrdiff_t>(place(name).first);
}

Object::const_iterator Object::find(std::string_view name) const {
  auto [at, found] = place(name);
  return found ? begin() + static_cast<ptrdiff_t>(at) : end();
}

Object::iterator Object::find(std::string_view name) {
  auto [at, found] = place(name);
  return found ? begin() + static_cast<ptrdiff_t>(at) : end();
}

const Value& Object::at(std::string_view name) const {
  auto it = find(name);
  if (it == end()) throw std::out_of_range("ojson::Object::at");
  return it->second;
}

Value& Object::at(std::string_view name) {
  return const_cast<Value&>(std::as_const(*this).at(name));
}

std::pair<Object::iterator, bool> Object::insert(Member m) {
  auto [at, found] = place(m.first);
  if (found) return {begin() + static_cast<ptrdiff_t>(at), false};
  return {add(at, std::make_unique<Member>(std::move(m))), true};
}

Object::iterator Object::add(size_t at, std::unique_ptr<Member> m) {
  list();
  listing_->order.insert(listing_->order.begin() + static_cast<ptrdiff_t>(at), m.get());
  listing_->added.push_back(std::move(m));
  return begin() + static_cast<ptrdiff_t>(at);
}

void Object::release(Member* m) {
  if (!block_.empty() && m >= block_.data() && m < block_.data() + block_.size()) {
    *m = Member();  // the block stays whole; only what the member holds goes
    return;
  }
  std::vector<std::unique_ptr<Member>>& added = listing_->added;
  auto it = std::find_if(added.begin(), added.end(), [&](const auto& p) { return p.get() == m; });
  if (it == added.end()) return;
  std::swap(*it, added.back());
  added.pop_back();
}

Object::iterator Object::erase(const_iterator first, const_iterator last) {
  const ptrdiff_t from = first - begin();
  const ptrdiff_t to = last - begin();
  list();
  std::vector<Member*>& order = listing_->order;
  for (ptrdiff_t i = from; i < to; ++i) release(order[static_cast<size_t>(i)]);
  order.erase(order.begin() + from, order.begin() + to);
  return begin() + from;
}

size_t Object::erase(std::string_view name) {
  auto it = find(name);
  if (it == end()) return 0;
  erase(it);
  return 1;
}

bool operator==(const Object& a, const Object& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

Result<Value> Decode(std::string_view text) {
  return Parser(text).run();
}

Result<Object> DecodeObject(std::string_view text) {
  Result<Value> v = Decode(text);
  if (!v.ok()) return v.error();
  if (!v->isObject()) return Error(texts::kNotObject);
  return std::move(v->asObject());
}

const Value* Find(const Object& o, std::string_view name) {
  auto it = o.find(name);
  return it == o.end() ? nullptr : &it->second;
}

namespace {

bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Simple case folding: upper then lower maps both "ſ" and "s", and "K" (Kelvin) and "k", alike.
std::string fold(std::string_view s) {
  return toLower(toUpper(s));
}

// Whether a member's name equals the name without regard to letter case; *folded keeps the
// folded name for the next call with the same name.
bool equalFold(std::string_view key, std::string_view name, std::string* folded) {
  if (isAscii(key) && isAscii(name)) return equalsFoldAscii(key, name);
  if (folded->empty()) *folded = fold(name);
  return fold(key) == *folded;
}

}  // namespace

const Value* FindFold(const Object& o, std::string_view name) {
  if (const Value* v = Find(o, name)) return v;
  std::string folded;
  for (const auto& [key, value] : o) {
    if (equalFold(key, name, &folded)) return &value;
  }
  return nullptr;
}

Names::Names(std::vector<std::string_view> names) : names_(std::move(names)) {
  byBytes_.resize(names_.size());
  for (size_t k = 0; k < byBytes_.size(); ++k) byBytes_[k] = k;
  std::sort(byBytes_.begin(), byBytes_.end(),
            [&](size_t a, size_t b) { return names_[a] < names_[b]; });
  for (size_t a = 0; a < names_.size(); ++a) {
    for (size_t b = a + 1; b < names_.size(); ++b) {
      std::string folded;
      if (equalFold(names_[a], names_[b], &folded)) distinct_ = false;
    }
  }
}

void Names::Match(const Object& o, const Value** found) const {
  std::fill(found, found + names_.size(), nullptr);
  // Both sides are in byte order, so the exact matches come out of one merge.
  size_t exact = 0;
  auto member = o.begin();
  for (size_t k = 0; k < byBytes_.size() && member != o.end();) {
    int order = member->first.compare(names_[byBytes_[k]]);
    if (order < 0) {
      ++member;
    } else if (order > 0) {
      ++k;
    } else {
      found[byBytes_[k]] = &member->second;
      ++exact;
      ++member;
      ++k;
    }
  }
  // With every member taken by its exact name, no other name can match one of them.
  if (exact == o.size() && distinct_) return;
  for (size_t k = 0; k < names_.size(); ++k) {
    if (!found[k]) found[k] = FindFold(o, names_[k]);
  }
}

Object ToObject(const Ordered& o) {
  Ordered copy = o;
  Object out;
  MemberOrder().take(copy.data(), copy.data() + copy.size(), out);
  return out;
}

bool Has(const Object& o, std::string_view name) {
  return Find(o, name) != nullptr;
}

const Object* ObjectOf(const Object& o, std::string_view name) {
  const Value* v = Find(o, name);
  return v && v->isObject() ? &v->asObject() : nullptr;
}

const Array& ArrayOf(const Object& o, std::string_view name) {
  static const Array kEmpty;
  const Value* v = Find(o, name);
  return v && v->isArray() ? v->asArray() : kEmpty;
}

const Object* ObjectAt(const Array& a, size_t index) {
  if (index >= a.size() || !a[index].isObject()) return nullptr;
  return &a[index].asObject();
}

std::string String(const Object& o, std::string_view name) {
  return StringOr(o, name, "");
}

std::string StringOr(const Object& o, std::string_view name, std::string_view def) {
  const Value* v = Find(o, name);
  if (!v || v->isNull()) return std::string(def);
  return Stringify(*v);
}

std::string StringAt(const Array& a, size_t index) {
  return index < a.size() ? Stringify(a[index]) : std::string();
}

std::string Stringify(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return {};
    case Kind::Bool:
      return v.asBool() ? "true" : "false";
    case Kind::String:
      return v.asString();
    case Kind::Number:
      return v.asNumber().text;
    default: {
      Result<std::string> s = Encode(v);
      return s.ok() ? std::move(*s) : std::string();
    }
  }
}

bool parseInt(std::string_view text, int64_t* out) {
  int64_t i = 0;
  if (parseInt64(text, &i)) {
    *out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(i)));
    return true;
  }
  double f = 0;
  if (!parseFloat(text, &f) || std::isnan(f)) return false;
  if (f >= 2147483647.0) {
    *out = 2147483647;
  } else if (f <= -2147483648.0) {
    *out = -2147483648LL;
  } else {
    *out = static_cast<int64_t>(std::trunc(f));
  }
  return true;
}

int64_t Int(const Object& o, std::string_view name, int64_t def) {
  const Value* v = Find(o, name);
  if (!v) return def;
  int64_t out = 0;
  if (v->isString() && parseInt(v->asString(), &out)) return out;
  if (v->isNumber() && parseInt(v->asNumber().text, &out)) return out;
  return def;
}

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

// ---- Fields

const Value* Fields::member(std::string_view key) const {
  const Value* v = FindFold(o_, key);
  return v && !v->isNull() ? v : nullptr;
}

void Fields::fail(Error e) {
  if (!err_) err_ = std::move(e);
}

Status Fields::status() const {
  if (err_) return *err_;
  return {};
}

void Fields::mistyped(std::string_view key, std::string_view expected, std::string_view got) {
  std::string text = texts::mistyped(key, expected);
  if (!got.empty()) text += texts::mistypedGot(got);
  fail(Error(std::move(text)));
}

void Fields::read(std::string_view key, std::string& out) {
  if (ok()) read(key, member(key), out);
}

void Fields::read(std::string_view key, int64_t& out) {
  if (ok()) read(key, member(key), out);
}

void Fields::read(std::string_view key, bool& out) {
  if (ok()) read(key, member(key), out);
}

void Fields::read(std::string_view key, const Value* v, std::string& out) {
  if (!ok() || !v || v->isNull()) return;
  if (!v->isString()) return mistyped(key, texts::kWantText);
  out = v->asString();
}

void Fields::read(std::string_view key, const Value* v, int64_t& out) {
  if (!ok() || !v || v->isNull()) return;
  if (!v->isNumber()) return mistyped(key, texts::kWantInteger);
  int64_t i = 0;
  if (!parseInt64(v->asNumber().text, &i))
    return mistyped(key, texts::kWantInteger, v->asNumber().text);
  out = i;
}

void Fields::read(std::string_view key, const Value* v, bool& out) {
  if (!ok() || !v || v->isNull()) return;
  if (!v->isBool()) return mistyped(key, texts::kWantBool);
  out = v->asBool();
}

const Array* Fields::list(std::string_view key) {
  if (!ok()) return nullptr;
  const Value* v = member(key);
  if (!v) return nullptr;
  if (!v->isArray()) {
    mistyped(key, texts::kWantList);
    return nullptr;
  }
  return &v->asArray();
}

const Object* Fields::object(std::string_view key) {
  if (!ok()) return nullptr;
  const Value* v = member(key);
  if (!v) return nullptr;
  if (!v->isObject()) {
    mistyped(key, texts::kWantObject);
    return nullptr;
  }
  return &v->asObject();
}

}  // namespace tw::ojson
