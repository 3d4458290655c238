// The lexical layer under Decode and Reader: white space, names, texts, numbers and literals,
// read by one set of rules and failing with one set of messages. Not for use outside ojson.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ojson/bytes.h"
#include "util/result.h"

namespace tw::ojson::detail {

// Deeper documents are refused so that hostile input cannot exhaust the stack.
inline constexpr int kMaxDepth = 1000;

class Lexer {
 protected:
  explicit Lexer(std::string_view text) : t_(text) {}

  bool atEnd() const { return pos_ >= t_.size(); }
  // Called between any two tokens, so kept inline; compact texts have none: one test then.
  [[gnu::always_inline]] void skipWs() {
    if (pos_ < t_.size() && static_cast<unsigned char>(t_[pos_]) > ' ') return;
    skipWsRun();
  }
  // Records the failure at the position (the end when past it); always false.
  bool unexpected(size_t at);
  // The word must stand at pos_.
  bool literal(std::string_view word);
  // The number at pos_, as written.
  bool number(std::string_view& text);
  // Records the failure when depth is past the limit.
  bool tooDeep(int depth);
  // pos_ is at the opening quote; out gets the text with escapes resolved, bytes that are not
  // UTF-8 as U+FFFD.
  bool string(std::string& out);
  // When the text at pos_ (its opening quote) has nothing to translate: the bytes between its
  // quotes, pos_ past it. Otherwise false, pos_ unmoved, and string() reads it.
  bool plainString(std::string_view& text) {
    const size_t end = textEnd(pos_ + 1);
    if (end >= t_.size() || t_[end] != '"') return false;
    text = t_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    return true;
  }
  // The same checks as string; the text is not kept.
  bool skipString() { return string(skipped_); }
  // A member's name and its colon, white space before each.
  bool name(std::string& key) { return nameStart() && string(key) && colon(); }
  // White space and the opening quote of a member's name.
  bool nameStart() {
    skipWs();
    if (atEnd() || t_[pos_] != '"') return unexpected(pos_);
    return true;
  }
  // White space and the colon after a member's name.
  bool colon() {
    skipWs();
    if (atEnd() || t_[pos_] != ':') return unexpected(pos_);
    ++pos_;
    return true;
  }
  // Items separated by commas up to the closing character; pos_ is at the opening one.
  template <class Item>
  bool sequence(char close, Item item) {
    ++pos_;
    skipWs();
    if (pos_ < t_.size() && t_[pos_] == close) {
      ++pos_;
      return true;
    }
    for (;;) {
      if (!item()) return false;
      skipWs();
      if (atEnd()) return unexpected(pos_);
      char c = t_[pos_++];
      if (c == close) return true;
      if (c != ',') return unexpected(pos_ - 1);
    }
  }
  Error takeError() { return std::move(*err_); }

  std::string_view t_;
  size_t pos_ = 0;
  std::optional<Error> err_;

 private:
  void skipWsRun() {
    while (pos_ < t_.size() && isWs(t_[pos_])) ++pos_;
  }
  static bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  int hex4(size_t i) const;
  bool unicodeEscape(std::string& out);
  bool escape(std::string& out);
  size_t plainEnd(size_t i) const;
  // plainEnd, with the empty text that many records hold found without a scan.
  size_t textEnd(size_t i) const {
    if (i < t_.size() && t_[i] == '"') return i;
    const size_t quote = plainQuoteIn16(t_, i);
    return quote != std::string_view::npos ? quote : plainEnd(i);
  }

  std::string skipped_;
};

}  // namespace tw::ojson::detail
