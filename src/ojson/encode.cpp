#include "ojson/encode.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ojson/bytes.h"
#include "ojson/lexer.h"
#include "ojson/texts.h"

namespace tw::ojson {

namespace {

using detail::isJsonNumber;
using detail::kHtml;
using detail::kPlain;
using detail::writtenPlainEnd;

uint8_t plainUpToOf(const EncodeOptions& opts) {
  return opts.escapeHtml ? kPlain : kHtml;
}

// A growing buffer written through a cursor: callers ask for room once for a piece they write
// and then store into it directly.
class Output {
 public:
  Output() = default;
  // With room for a text of about that length made at once: growing by doubling writes every
  // byte of the room it leaves behind, up to twice the text, and copies the text each time.
  explicit Output(size_t expected) {
    if (expected > 0) grow(expected);
  }

  // At least n bytes of room at the cursor, which it gives.
  char* room(size_t n) {
    if (static_cast<size_t>(end_ - at_) < n) grow(n);
    return at_;
  }
  // The same for a cursor the caller has moved on without telling: at is where it stands.
  char* room(char* at, size_t n) {
    if (static_cast<size_t>(end_ - at) >= n) return at;
    at_ = at;
    grow(n);
    return at_;
  }
  // Everything up to at is written.
  void wrote(char* at) { at_ = at; }

  void put(char c) {
    *room(1) = c;
    ++at_;
  }
  void put(std::string_view s) {
    if (s.empty()) return;
    std::memcpy(room(s.size()), s.data(), s.size());
    at_ += s.size();
  }
  std::string take() {
    buf_.resize(used());
    at_ = end_ = nullptr;
    return std::move(buf_);
  }

 private:
  size_t used() const { return buf_.empty() ? 0 : static_cast<size_t>(at_ - buf_.data()); }
  // Kept out of line so that room() stays small enough to inline everywhere.
  [[gnu::noinline]] void grow(size_t n) {
    const size_t len = used();
    buf_.resize(std::max({2 * buf_.size(), len + n, size_t{64}}));
    at_ = buf_.data() + len;
    end_ = buf_.data() + buf_.size();
  }

  std::string buf_;
  char* at_ = nullptr;
  char* end_ = nullptr;
};

// What a byte of a text becomes: its escape, up to six bytes, and how long that is; length 0
// for a byte written as it stands, kSequence for one that starts a multi-byte sequence. Eight
// bytes, so that an escape is copied with one store.
struct Escape {
  std::array<char, 7> text;
  uint8_t size;
};
static_assert(sizeof(Escape) == 8);
constexpr uint8_t kSequence = 0xFF;

constexpr std::array<Escape, 256> escapesOf(bool html) {
  std::array<Escape, 256> t{};
  constexpr char kHex[] = "0123456789abcdef";
  for (int c = 0; c < 256; ++c) {
    Escape& e = t[c];
    auto shortForm = [&](char letter) { e = {{'\\', letter}, 2}; };
    if (c >= 0x80) {
      e.size = kSequence;
    } else if (c == '"' || c == '\\') {
      shortForm(static_cast<char>(c));
    } else if (c == '\n') {
      shortForm('n');
    } else if (c == '\r') {
      shortForm('r');
    } else if (c == '\t') {
      shortForm('t');
    } else if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
      e = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}, 6};
    }
  }
  return t;
}
constexpr std::array<Escape, 256> kEscapes[2] = {escapesOf(false), escapesOf(true)};

// The length of the valid UTF-8 sequence at p, which starts with a byte from 0x80 on, or 0 when
// none starts there: the same rule as decodeRune's, by the ranges of the second byte.
[[gnu::always_inline]] inline size_t sequenceAt(const unsigned char* p, const unsigned char* e) {
  const unsigned c = p[0];
  auto follows = [](unsigned b) { return (b & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return e - p >= 2 && follows(p[1]) ? 2 : 0;
  if (e - p < 3) return 0;
  const unsigned b = p[1];
  if (c < 0xF0) {
    // Not overlong (E0 A0 on), no surrogate (up to ED 9F).
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return b >= lo && b <= hi && follows(p[2]) ? 3 : 0;
  }
  if (c > 0xF4 || e - p < 4) return 0;
  // Not overlong (F0 90 on), not beyond U+10FFFF (up to F4 8F).
  const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
  return b >= lo && b <= hi && follows(p[2]) && follows(p[3]) ? 4 : 0;
}

template <bool kIndented, bool kEscapeHtml>
class Writer {
 public:
  explicit Writer(std::string_view indent, size_t expected = 0) : indent_(indent), out_(expected) {}

  void write(const Value& v, int level) {
    switch (v.kind()) {
      case Kind::Null:
        out_.put(std::string_view("null"));
        return;
      case Kind::Bool:
        out_.put(v.asBool() ? std::string_view("true") : std::string_view("false"));
        return;
      case Kind::Number:
        number(v.asNumber());
        return;
      case Kind::String:
        text(v.asString());
        return;
      case Kind::Array:
        list(v.asArray(), level);
        return;
      case Kind::Object:
        members(v.asObject(), level);
        return;
      case Kind::Ordered:
        members(v.asOrdered(), level);
        return;
      case Kind::Encoded:
        encoded(v.asEncoded().text(), level);
        return;
    }
  }

  // The first number, in the order written, that is no JSON number; null when all are.
  const Number* badNumber() const { return bad_; }
  std::string take() { return out_.take(); }
  Output& out() { return out_; }

 private:
  void number(const Number& n) {
    // Written all the same: the text is thrown away once a number is bad.
    if (!isJsonNumber(n.text) && !bad_) [[unlikely]]
      bad_ = &n;
    out_.put(n.text);
  }

  // The text was written compact and without HTML escapes. In it, <, > and & can stand only
  // inside texts, so each is escaped where it stands.
  void encoded(const std::string& text, int level);

  void newline(int level) {
    if constexpr (kIndented) {
      size_t n = 1 + level * indent_.size();
      while (pad_.size() < n) pad_ += pad_.empty() ? std::string_view("\n") : indent_;
      out_.put(std::string_view(pad_).substr(0, n));
    }
  }

  void list(const Array& a, int level) {
    if (a.empty()) {
      out_.put(std::string_view("[]"));
      return;
    }
    out_.put('[');
    for (const Value& e : a) {
      if (&e != a.data()) out_.put(',');
      newline(level + 1);
      write(e, level + 1);
    }
    newline(level);
    out_.put(']');
  }

  template <class Members>
  void members(const Members& m, int level) {
    if (m.empty()) {
      out_.put(std::string_view("{}"));
      return;
    }
    out_.put('{');
    bool first = true;
    for (const auto& [name, value] : m) {
      if (!first) out_.put(',');
      first = false;
      newline(level + 1);
      text(name);
      out_.put(kIndented ? std::string_view(": ") : std::string_view(":"));
      write(value, level + 1);
    }
    newline(level);
    out_.put('}');
  }

  static constexpr const std::array<Escape, 256>& kEscape = kEscapes[kEscapeHtml];

 public:
  // The text in quotes. Plain bytes go out sixteen at a time: each block is stored whole, and
  // the cursor moves on only as far as its plain bytes reach. A block may reach past the end of
  // the text into the string's spare capacity and its terminator, which belong to the string
  // too; what lies there is never written out. Short texts, most names among them, are held
  // inside the string, in room for 15 bytes and the terminator, and so take one block.
  void text(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    text(p, p + s.size(), p + s.capacity() + 1);
  }

  // The same for a text that owns no room past its end.
  void text(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    text(p, p + s.size(), p + s.size());
  }

 private:
  // From p to e, with the bytes up to readable there to be read.
  void text(const unsigned char* p, const unsigned char* const e,
            [[maybe_unused]] const unsigned char* const readable) {
    char* o = out_.room(1);
    *o++ = '"';
    while (p < e) {
#if defined(__SSE2__)
      for (; readable - p >= 16; p += 16, o += 16) {
        o = out_.room(o, 16);
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), w);
        // Bytes past the end of the text count for nothing, and the end stops the run; a whole
        // block of plain text leaves only the bit past its 16.
        const unsigned left = static_cast<unsigned>(std::min<ptrdiff_t>(e - p, 16));
        const unsigned stop = static_cast<unsigned>(_mm_movemask_epi8(stops(w)));
        if (unsigned mask = (stop & ((1u << left) - 1)) | (1u << left); mask != 1u << 16) {
          const int plain = std::countr_zero(mask);
          p += plain;
          o += plain;
          break;
        }
      }
      if (p == e) break;
#endif
      if (readable - p < 16) {
        o = out_.room(o, static_cast<size_t>(e - p));
        while (p < e && kEscape[*p].size == 0) *o++ = static_cast<char>(*p++);
        if (p == e) break;
      }
      o = special(p, e, out_.room(o, 8));
    }
    o = out_.room(o, 1);
    *o++ = '"';
    out_.wrote(o);
  }

#if defined(__SSE2__)
  // The bytes of the block that stop a plain run: below 0x20 or from 0x80 on (compared signed),
  // quote, backslash and, when asked, <, > and &.
  static __m128i stops(__m128i w) {
    __m128i stop = _mm_or_si128(_mm_cmplt_epi8(w, _mm_set1_epi8(0x20)),
                                _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('"')),
                                             _mm_cmpeq_epi8(w, _mm_set1_epi8('\\'))));
    if constexpr (kEscapeHtml) {
      stop = _mm_or_si128(stop, _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('<')),
                                             _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('>')),
                                                          _mm_cmpeq_epi8(w, _mm_set1_epi8('&')))));
    }
    return stop;
  }
#endif

  // Writes what starts at p, where a plain run stopped, to o, which has room for 8 bytes: a
  // run of valid multi-byte sequences as they stand, or one escape. p moves past it; gives
  // the cursor after it.
  char* special(const unsigned char*& p, const unsigned char* e, char* o) {
    if (*p < 0x80) {
      const Escape& esc = kEscape[*p++];
      std::memcpy(o, &esc, sizeof esc);
      return o + esc.size;
    }
    // Words in most alphabets but Latin are runs of such sequences.
    const unsigned char* const from = p;
    while (p < e && *p >= 0x80) {
      const size_t n = sequenceAt(p, e);
      if (n == 0 || (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] | 1) == 0xA9)) break;
      p += n;
    }
    if (p != from) {
      const size_t n = static_cast<size_t>(p - from);
      o = out_.room(o, n + 8);
      std::memcpy(o, from, n);
      return o + n;
    }
    if (sequenceAt(p, e) == 3) {  // U+2028 or U+2029: they end lines in JavaScript
      std::memcpy(o, p[2] == 0xA8 ? "\\u2028\0" : "\\u2029\0", 8);
      p += 3;
    } else {
      std::memcpy(o, "\\ufffd\0", 8);  // a byte that starts no valid UTF-8 sequence
      p += 1;
    }
    return o + 6;
  }

  std::string_view indent_;
  Output out_;
  std::string pad_;  // a line feed and indents, for newline
  const Number* bad_ = nullptr;
};

// Lays a JSON text out again at a depth, as the indented writer would have written it there.
Result<std::string> reindentAt(std::string_view text, std::string_view indent, int level);

template <bool kIndented, bool kEscapeHtml>
void Writer<kIndented, kEscapeHtml>::encoded(const std::string& text, int level) {
  std::string laidOut;
  std::string_view out = text;
  if constexpr (kIndented) {
    // Only a text nested deeper than the reader allows cannot be laid out again; it goes out
    // compact, still one valid value.
    if (auto again = reindentAt(text, indent_, level)) {
      laidOut = std::move(*again);
      out = laidOut;
    }
  }
  if constexpr (!kEscapeHtml) {
    out_.put(out);
  } else {
    for (size_t at = 0; at < out.size();) {
      const size_t next = std::min(out.find_first_of("<>&", at), out.size());
      out_.put(out.substr(at, next - at));
      if (next == out.size()) break;
      const Escape& esc = kEscape[static_cast<unsigned char>(out[next])];
      out_.put(std::string_view(esc.text.data(), esc.size));
      at = next + 1;
    }
  }
}

template <bool kIndented, bool kEscapeHtml>
Result<std::string> encodeAs(const Value& v, const EncodeOptions& opts) {
  Writer<kIndented, kEscapeHtml> w(opts.indent);
  w.write(v, 0);
  if (const Number* bad = w.badNumber()) return Error(texts::badNumber(bad->text));
  return w.take();
}

}  // namespace

Result<std::string> Encode(const Value& v, const EncodeOptions& opts) {
  if (opts.indent.empty()) {
    return opts.escapeHtml ? encodeAs<false, true>(v, opts) : encodeAs<false, false>(v, opts);
  }
  return opts.escapeHtml ? encodeAs<true, true>(v, opts) : encodeAs<true, false>(v, opts);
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
  // level: the depth the text stands at, which every new line is indented for too.
  Reindenter(std::string_view text, std::string_view indent, int level = 0)
      : Lexer(text), indent_(indent), level_(level) {}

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
    for (int i = 0; i < level_ + depth_; ++i) out_.put(indent_);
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
  const int level_;
  int depth_ = 0;
  Output out_;
};

Result<std::string> reindentAt(std::string_view text, std::string_view indent, int level) {
  return Reindenter(text, indent, level).run();
}

}  // namespace

Result<std::string> Reindent(std::string_view text, std::string_view indent) {
  return Reindenter(text, indent).run();
}

struct StreamText::Writing {
  explicit Writing(size_t expected) : writer(std::string_view(), expected) {}
  Writer<false, false> writer;
};

StreamText::StreamText(size_t expected) : w_(std::make_unique<Writing>(expected)) {}
StreamText::~StreamText() = default;
StreamText::StreamText(StreamText&&) noexcept = default;
StreamText& StreamText::operator=(StreamText&&) noexcept = default;

void StreamText::beforeValue() {
  if (levels_.empty()) {
    spoiled_ |= written_;
    written_ = true;
    return;
  }
  Level& level = levels_.back();
  if (level.object) {
    spoiled_ |= !level.named;
    level.named = false;
    return;
  }
  separate(level);
}

void StreamText::separate(Level& level) {
  if (!level.first) w_->writer.out().put(',');
  level.first = false;
}

void StreamText::open(char bracket, bool object) {
  beforeValue();
  w_->writer.out().put(bracket);
  levels_.push_back({object});
}

void StreamText::close(char bracket, bool object) {
  if (levels_.empty() || levels_.back().object != object || levels_.back().named) {
    spoiled_ = true;
    return;
  }
  levels_.pop_back();
  w_->writer.out().put(bracket);
}

void StreamText::beginObject() {
  open('{', true);
}
void StreamText::endObject() {
  close('}', true);
}
void StreamText::beginArray() {
  open('[', false);
}
void StreamText::endArray() {
  close(']', false);
}

void StreamText::name(std::string_view name) {
  if (levels_.empty() || !levels_.back().object || levels_.back().named) {
    spoiled_ = true;
    return;
  }
  Level& level = levels_.back();
  separate(level);
  level.named = true;
  w_->writer.text(name);
  w_->writer.out().put(':');
}

void StreamText::text(std::string_view text) {
  beforeValue();
  w_->writer.text(text);
}

void StreamText::number(int64_t number) {
  beforeValue();
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  w_->writer.out().put(std::string_view(digits, static_cast<size_t>(end - digits)));
}

void StreamText::boolean(bool flag) {
  beforeValue();
  w_->writer.out().put(flag ? std::string_view("true") : std::string_view("false"));
}

void StreamText::value(const Value& v) {
  beforeValue();
  const bool wasBad = w_->writer.badNumber() != nullptr;
  w_->writer.write(v, 0);
  // The writer points at the first bad number, which lives only as long as its value.
  if (!wasBad && w_->writer.badNumber()) badNumber_ = w_->writer.badNumber()->text;
}

void StreamText::member(std::string_view name, std::string_view text) {
  this->name(name);
  this->text(text);
}

void StreamText::member(std::string_view name, int64_t number) {
  this->name(name);
  this->number(number);
}

void StreamText::member(std::string_view name, bool flag) {
  this->name(name);
  boolean(flag);
}

Result<std::string> StreamText::text() && {
  if (badNumber_) return Error(texts::badNumber(*badNumber_));
  if (spoiled_ || !written_ || !levels_.empty()) return Error(texts::kTokenOutOfPlace);
  return w_->writer.take();
}

Result<Value> StreamText::value() && {
  auto text = std::move(*this).text();
  if (!text) return text.error();
  return Value(Encoded(std::move(*text)));
}

}  // namespace tw::ojson
