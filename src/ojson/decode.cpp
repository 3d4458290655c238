#include "ojson/decode.h"

#include "ojson/access.h"
#include "ojson/bytes.h"
#include "ojson/lexer.h"
#include "ojson/texts.h"

namespace tw::ojson {

namespace {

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

  // The k-th member of an object, the names after the first guessed from it.
  bool member(size_t k, detail::MemberOrder::Guess& guess, int depth) {
    const size_t i = members_.size();
    if (!nameStart()) return false;
    if (k == 0) {
      if (!readName()) return false;
      guess = order_.guess(members_[i].first);
    } else if (!guessedName(guess.quoted(k))) {
      guess.miss();
      if (!readName()) return false;
    }
    if (!colon()) return false;
    return pendingValue(
        members_, i, [](Member& m) -> Value& { return m.second; }, depth);
  }

  // A new pending member under the name at pos_ when it is written as quoted is.
  bool guessedName(std::string_view quoted) {
    if (quoted.empty() || t_.size() - pos_ < quoted.size() ||
        !detail::sameBytes(t_.data() + pos_, quoted.data(), quoted.size()))
      return false;
    members_.emplace_back(std::piecewise_construct,
                          std::forward_as_tuple(t_.data() + pos_ + 1, quoted.size() - 2),
                          std::forward_as_tuple());
    pos_ += quoted.size();
    return true;
  }

  // A new pending member under the name at pos_, whatever it holds.
  bool readName() {
    std::string_view plain;
    if (plainString(plain)) {
      members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(plain),
                            std::forward_as_tuple());
      return true;
    }
    return string(members_.emplace_back().first);
  }

  bool object(Value& out, int depth) {
    if (tooDeep(depth)) return false;
    const size_t base = members_.size();
    detail::MemberOrder::Guess guess;
    bool ok = sequence('}', [&] { return member(members_.size() - base, guess, depth); });
    if (ok) {
      order_.take(members_.data() + base, members_.data() + members_.size(),
                  Access::emplace<Object>(out), guess);
    }
    members_.erase(members_.begin() + base, members_.end());
    return ok;
  }

  // The elements and members read so far of the arrays and objects being read, innermost
  // last: each array or object is made at its end in one allocation of its final size.
  std::vector<Value> items_;
  std::vector<Member> members_;
  detail::MemberOrder order_;
};

}  // namespace

Result<Value> Decode(std::string_view text) {
  return Parser(text).run();
}

Result<Object> DecodeObject(std::string_view text) {
  Result<Value> v = Decode(text);
  if (!v.ok()) return v.error();
  if (!v->isObject()) return Error(texts::kNotObject);
  return std::move(v->asObject());
}

}  // namespace tw::ojson
