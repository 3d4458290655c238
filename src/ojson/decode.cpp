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

  // out is null, and must stay where it is while the value is read, so an array or object is
  // read into a value of the caller's own or of a placed member, never into one of the pending
  // items or members.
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
          Access::make<std::string>(out, plain);
          return true;
        }
        return string(Access::make<std::string>(out));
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
        Access::make<Number>(out, Number{std::string(text)});
        return true;
      }
    }
  }

  bool literal(std::string_view word, bool b, Value& out) {
    if (!Lexer::literal(word)) return false;
    Access::make<bool>(out) = b;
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
      Access::make<Array>(out).assign(std::make_move_iterator(items_.begin() + base),
                                      std::make_move_iterator(items_.end()));
    }
    items_.erase(items_.begin() + base, items_.end());
    return ok;
  }

  // The members of an object whose names come as a guess placed them: the object's block is
  // made with the guessed names in byte order, and each value is read straight into its place,
  // so no member is moved once read.
  struct Placed {
    std::vector<FixedMember> block;  // empty while members are pending instead
    size_t slots = 0;                // where this object's entries of slots_ start
  };

  // The k-th member of an object, the names after the first guessed from it.
  bool member(size_t k, detail::MemberOrder::Guess& guess, Placed& placed, int depth) {
    if (!nameStart()) return false;
    if (k == 0) {
      if (!readName()) return false;
      guess = order_.guess(members_.back().first);
      if (guess.placeable()) {
        members_.pop_back();
        placed.block = guess.block();
        placed.slots = slots_.size();
        slots_.push_back(guess.place(0));
      }
    } else if (std::string_view quoted = guess.quoted(k);
               guessedAt(quoted) || followName(guess, k, placed, quoted)) {
      if (!placed.block.empty()) {
        slots_.push_back(guess.place(k));
      } else {
        members_.emplace_back(std::piecewise_construct,
                              std::forward_as_tuple(t_.data() + pos_ + 1, quoted.size() - 2),
                              std::forward_as_tuple());
      }
      pos_ += quoted.size();
    } else {
      guess.miss();
      unplace(placed);
      if (!readName()) return false;
    }
    if (!colon()) return false;
    if (!placed.block.empty()) return value(placed.block[slots_.back()].second, depth);
    return pendingValue(
        members_, members_.size() - 1, [](Member& m) -> Value& { return m.second; }, depth);
  }

  // Whether the name at pos_ is written as quoted is.
  bool guessedAt(std::string_view quoted) const {
    return !quoted.empty() && t_.size() - pos_ >= quoted.size() &&
           detail::sameBytes(t_.data() + pos_, quoted.data(), quoted.size());
  }

  // A guess that missed at the k-th name, gone over to another list of names that has it as
  // written; quoted becomes that name. Kept out of line, as most guesses do not miss.
  [[gnu::noinline]] bool followName(detail::MemberOrder::Guess& guess, size_t k, Placed& placed,
                                    std::string_view& quoted) {
    if (!order_.followName(guess, k, t_.substr(pos_))) return false;
    quoted = guess.quoted(k);
    regroup(guess, k, placed);
    return true;
  }

  // The guess went over to another list of names after k of them: the members placed so far
  // move to their places among its names, or become pending where it cannot place them.
  void regroup(const detail::MemberOrder::Guess& guess, size_t k, Placed& placed) {
    if (placed.block.empty()) return;
    if (!guess.placeable()) return unplace(placed);
    std::vector<FixedMember> block = guess.block();
    for (size_t j = 0; j < k; ++j) {
      uint32_t& at = slots_[placed.slots + j];
      block[guess.place(j)].second = std::move(placed.block[at].second);
      at = guess.place(j);
    }
    placed.block = std::move(block);
  }

  // A name came otherwise than the guess that placed the members read so far: they become
  // pending members, in the order the text gave them.
  void unplace(Placed& placed) {
    if (placed.block.empty()) return;
    for (size_t j = placed.slots; j < slots_.size(); ++j) {
      FixedMember& m = placed.block[slots_[j]];
      members_.emplace_back(m.first, std::move(m.second));
    }
    slots_.resize(placed.slots);
    placed.block = std::vector<FixedMember>();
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
    Placed placed;
    size_t k = 0;
    bool ok = sequence('}', [&] { return member(k++, guess, placed, depth); });
    if (const size_t read = slots_.size() - placed.slots; ok && read < placed.block.size()) {
      // Fewer names than guessed: as another list has them, else put in order as any other.
      if (order_.followEnd(guess, read)) {
        regroup(guess, read, placed);
      } else {
        guess.miss();
        unplace(placed);
      }
    }
    if (!placed.block.empty()) {
      slots_.resize(placed.slots);
      if (ok) Access::adopt(Access::make<Object>(out), std::move(placed.block));
    } else if (ok) {
      order_.take(members_.data() + base, members_.data() + members_.size(),
                  Access::make<Object>(out), guess);
    }
    members_.erase(members_.begin() + base, members_.end());
    return ok;
  }

  // The elements and members read so far of the arrays and objects being read, innermost
  // last: each array or object is made at its end in one allocation of its final size.
  std::vector<Value> items_;
  std::vector<Member> members_;
  // The places of the placed members read so far, in the order the text gave them.
  std::vector<uint32_t> slots_;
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
