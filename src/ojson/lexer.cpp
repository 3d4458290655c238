/*
 * Moves the cursor pos_ over one JSON token at a time and leaves it just past each token read. A
 * failure is recorded in err_ and reported as false, so callers can return it straight up and
 * takeError has something to hand out. Texts are copied in plain runs: string stops at a byte that
 * plainEnd cannot pass, and there ends, translates an escape, fails or puts in a replacement
 * character.
 */
#include "ojson/lexer.h"

#include "ojson/bytes.h"
#include "ojson/texts.h"
#include "util/text.h"

namespace tw::ojson::detail {

namespace {

// The character at s[i] as an error message shows it: 'x', or a quoted escape for what is not
// printable.
std::string showChar(std::string_view s, size_t i) {
  size_t n = 1;
  decodeRune(s, i, &n);
  // quote supplies the escapes, and its outer double quotes become single ones. The two quote
  // characters are handled apart, because between single quotes it is the apostrophe that needs
  // the backslash.
  std::string q = quote(s.substr(i, n));
  if (q == "\"'\"") return "'\\''";
  if (q == "\"\\\"\"") return "'\"'";
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

}  // namespace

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

// True means failure here, unlike the readers above: depth 1000 passes, 1001 is refused.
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
      // Lead bytes C0 and C1 are left out because they could only begin overlong forms.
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
  size_t end = textEnd(pos_);
  if (end < t_.size() && t_[end] == '"') {  // most texts: one copy, nothing to translate
    if (end == pos_) {
      out.clear();
    } else {
      out.assign(t_.data() + pos_, end - pos_);
    }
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
      // Just one byte is passed over, so two stray bytes 0x80 0x80 give two replacement
      // characters.
      appendRune(out, 0xFFFD);
      ++pos_;
    }
    end = plainEnd(pos_);
  }
}

}  // namespace tw::ojson::detail
