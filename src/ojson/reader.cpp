/*
 * Reads a JSON text value by value, moving pos_ forward as it goes. The caller enters an object or
 * array, then calls member() or item() before each value until one returns false. next() tells a
 * first element from a later one by opened_, and so knows whether a comma is due. False can mean
 * the end or a failure, and failed() tells which.
 */
#include "ojson/reader.h"

namespace tw::ojson {

std::optional<Kind> Reader::endOfText() {
  unexpected(pos_);
  return std::nullopt;
}

bool Reader::text(std::string& out) {
  opened_ = false;
  skipWs();
  if (atEnd() || t_[pos_] != '"') return unexpected(pos_);
  return string(out);
}

bool Reader::number(std::string_view& written) {
  opened_ = false;
  skipWs();
  return Lexer::number(written);
}

bool Reader::boolean(bool& out) {
  opened_ = false;
  skipWs();
  if (!atEnd() && t_[pos_] == 't') {
    out = true;
    return literal("true");
  }
  // Anything but 't' is tried as false, so out becomes false even when the read fails.
  out = false;
  return literal("false");
}

bool Reader::null() {
  opened_ = false;
  skipWs();
  return literal("null");
}

bool Reader::enter(char open, int& depth) {
  opened_ = false;
  skipWs();
  if (atEnd() || t_[pos_] != open) return unexpected(pos_);
  if (tooDeep(++depth)) return false;
  ++pos_;
  opened_ = true;
  return true;
}

bool Reader::enterObject() {
  return enter('{', depth_);
}

bool Reader::enterArray() {
  return enter('[', depth_);
}

bool Reader::next(char close) {
  if (failed()) return false;
  skipWs();
  if (atEnd()) return unexpected(pos_);
  if (t_[pos_] == close) {
    ++pos_;
    --depth_;
    // The closed container is now a finished value of its parent: in [[],1] the outer next() must
    // find a comma.
    opened_ = false;
    return false;
  }
  if (opened_) {
    opened_ = false;
    return true;
  }
  if (t_[pos_] != ',') return unexpected(pos_);
  ++pos_;
  return true;
}

bool Reader::member(std::string& name) {
  if (!next('}')) return false;
  return Lexer::name(name);
}

bool Reader::anyMember(std::string_view& name, std::string_view quoted, bool& expected) {
  if (!next('}') || !nameStart()) return false;
  // The bytes of the quoted name, closing quote included, can only be a text of that name.
  expected = !quoted.empty() && t_.size() - pos_ >= quoted.size() &&
             detail::sameBytes(t_.data() + pos_, quoted.data(), quoted.size());
  // A name spelled with escapes leaves expected false even if it decodes to the same name, so the
  // caller still has to compare name.
  if (expected) {
    name = t_.substr(pos_ + 1, quoted.size() - 2);
    pos_ += quoted.size();
  } else if (!plainString(name)) {
    if (!string(scratch_)) return false;
    name = scratch_;
  }
  return colon();
}

bool Reader::item() {
  return next(']');
}

bool Reader::skip(std::string_view* raw) {
  std::optional<Kind> kind = peek();
  if (!kind) return false;
  // peek() has already passed the white space, so raw starts at the value's first character.
  const size_t start = pos_;
  bool ok = true;
  switch (*kind) {
    case Kind::Object:
      if (!enterObject()) return false;
      while (member(scratch_))
        if (!skip()) return false;
      // member() ends the loop at the closing brace and on a failure alike.
      ok = !failed();
      break;
    case Kind::Array:
      if (!enterArray()) return false;
      while (item())
        if (!skip()) return false;
      ok = !failed();
      break;
    case Kind::String:
      opened_ = false;
      ok = skipString();
      break;
    case Kind::Bool: {
      bool b;
      ok = boolean(b);
      break;
    }
    case Kind::Null:
      ok = null();
      break;
    default: {
      std::string_view n;
      ok = number(n);
      break;
    }
  }
  if (ok && raw) *raw = t_.substr(start, pos_ - start);
  return ok;
}

}  // namespace tw::ojson
