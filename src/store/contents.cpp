// Reading the file's contents. The direct reader follows the tree reader's choice of members
// (FindFold over a tree whose members are in byte order): the member under the exact name, the
// last one when it repeats; else, of the names equal without regard to case, the one first in
// byte order, again the last of its repeats.
#include "store/contents.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <type_traits>

#include "model/fields.h"
#include "ojson/reader.h"
#include "ojson/texts.h"
#include "store/texts.h"
#include "util/text.h"

namespace tw::store {

Result<Contents> ReadTree(std::string_view bytes) {
  auto v = ojson::Decode(bytes);
  if (!v.ok()) return v.error();
  Contents out;
  if (v->isNull()) return out;
  // Read in place: the tree holds every server, and a copy would double the cost of opening.
  if (!v->isObject()) return Error(ojson::texts::kNotObject);
  ojson::Fields in(v->asObject());
  if (const ojson::Value* s = in.member("settings")) {
    auto read = SettingsFromJson(*s);
    if (!read.ok()) return read.error().wrap(texts::field("settings"));
    out.settings = std::move(read).value();
  }
  if (const ojson::Array* list = in.list("subscriptions")) {
    out.subs.reserve(list->size());
    for (const auto& item : *list) {
      auto sub = model::SubscriptionFromJson(item);
      if (!sub.ok()) return sub.error().wrap(texts::field("subscriptions"));
      out.subs.push_back(std::move(sub).value());
    }
  }
  TW_TRY(in.status());
  return out;
}

namespace {

// Which member each name of a record takes, offered the members one by one.
class Choice {
 public:
  explicit Choice(const ojson::Names& names) : names_(names), slots_(names.size()) {}

  void reset() {
    // Each record starts a new round: a slot is taken when it was taken in this round.
    if (++round_ == 0) {
      for (auto& s : slots_) s.round = 0;
      round_ = 1;
    }
    next_ = 0;
  }
  // Whether a member took the slot in this round.
  bool taken(size_t k) const { return slots_[k].round == round_; }
  // The quoted name expected next: files the store wrote give the names in table order.
  std::string_view expected() const {
    return next_ < names_.size() ? names_.quoted(next_) : std::string_view();
  }
  // The slot the member under this name now takes (npos: none), or false when the name cannot be
  // judged here: beyond ASCII it may fold onto a name in ways only the tree reader knows.
  // asExpected: the name is the one expected() gave.
  [[gnu::always_inline]] bool offer(std::string_view key, bool asExpected, size_t* slot) {
    if (!asExpected) return offerOther(key, slot);
    // Under its exact name, a member takes its slot whatever took it before.
    *slot = next_++;
    slots_[*slot].round = round_;
    slots_[*slot].exact = true;
    return true;
  }

 private:
  bool offerOther(std::string_view key, size_t* slot) {
    *slot = std::string::npos;
    // A name left out since it was empty puts the names after it off the expected place.
    size_t k = names_.Exact(key);
    const bool exact = k != std::string::npos;
    if (!exact) {
      for (char c : key)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
      k = names_.Fold(key, lower_);
      if (k == std::string::npos) return true;
    }
    next_ = k + 1;
    Slot& s = slots_[k];
    const bool present = s.round == round_;
    if (!present) {
      s.round = round_;
      s.exact = false;
    }
    if (exact) {
      s.exact = true;
    } else if (s.exact || (present && key > s.foldKey)) {
      return true;  // an earlier member keeps the name
    } else {
      s.foldKey.assign(key);
    }
    *slot = k;
    return true;
  }

  struct Slot {
    uint32_t round = 0;  // the round it was last taken in
    bool exact = false;
    std::string foldKey;
  };
  const ojson::Names& names_;
  std::vector<Slot> slots_;
  std::string lower_;
  uint32_t round_ = 0;
  size_t next_ = 0;  // the slot after the last one offered
};

class DirectReader {
 public:
  explicit DirectReader(std::string_view bytes) : r_(bytes) {}

  std::optional<Contents> run() {
    auto kind = r_.peek();
    Contents out;
    if (kind == ojson::Kind::Null) return r_.null() ? std::optional(std::move(out)) : std::nullopt;
    static const ojson::Names kTop({"settings", "subscriptions"});
    Choice top(kTop);
    std::string_view settings;
    bool read = members(top, [&](size_t slot) {
      if (slot == 0) return r_.skip(&settings);
      // The list is read where it stands; a later member under the name replaces it.
      out.subs.clear();
      return subscriptions(out.subs);
    });
    if (!read) return std::nullopt;
    if (std::string_view raw = settings; !raw.empty()) {
      // The settings are few and hold nested records of their own: the tree reads them.
      auto v = ojson::Decode(raw);
      if (!v.ok()) return std::nullopt;
      if (!v->isNull()) {
        auto read = SettingsFromJson(*v);
        if (!read.ok()) return std::nullopt;
        out.settings = std::move(read).value();
      }
    }
    return out;
  }

 private:
  // A list of records or null; null leaves out empty. The lists of a file are mostly of one length,
  // so each is made at the length of the one before (hint): a record is large, and every doubling
  // of a list moves all it holds. One made too long is cut to its length, which leaves it no longer
  // than doubling would have.
  template <class Item>
  bool list(std::vector<Item>& out, size_t& hint) {
    auto kind = r_.peek();
    if (kind == ojson::Kind::Null) return r_.null();
    if (kind != ojson::Kind::Array || !r_.enterArray()) return false;
    out.reserve(hint);
    while (r_.item()) {
      if (!record(out.emplace_back())) return false;
    }
    if (r_.failed()) return false;
    hint = out.size();
    if (out.capacity() > 2 * out.size()) out.shrink_to_fit();
    return true;
  }

  bool subscriptions(std::vector<model::Subscription>& out) {
    size_t none = 0;
    return list(out, none);
  }

  // The members of a record, each value that takes a name read where it stands by read(slot);
  // the others are passed over. A null record has no members.
  template <class Read>
  bool members(Choice& choice, Read read) {
    choice.reset();
    auto kind = r_.peek();
    if (kind == ojson::Kind::Null) return r_.null();
    if (kind != ojson::Kind::Object || !r_.enterObject()) return false;
    std::string_view key;
    bool expected = false;
    while (r_.member(key, choice.expected(), expected)) {
      size_t slot;
      if (!choice.offer(key, expected, &slot)) return false;
      if (!(slot == std::string::npos ? r_.skip() : read(slot))) return false;
    }
    return !r_.failed();
  }

  // One member over the field: null gives the start value (a later repeat replaces an earlier
  // one); a value of another kind, or of a type read only through the tree, gives up.
  template <class T>
  bool field(T& out, const T& start) {
    if (r_.peek() == ojson::Kind::Null && !ojson::Tabled<T>) {
      out = start;
      return r_.null();
    }
    if constexpr (ojson::Tabled<T>) {
      return record(out);
    } else if constexpr (ojson::RecordList<T>) {
      out.clear();
      return list(out, listHint_);
    } else {
      return ojson::readValue(r_, out);
    }
  }

  // A record of its table into r, whatever r held: a member read gives its field, the start
  // values the rest. Made from a record as it comes, not copied from the start values, since a
  // file the store wrote has every field but the ones left out while empty.
  template <class Record>
  bool record(Record& r) {
    const ojson::Names& names = ojson::NamesOf<Record>();
    if (!names.distinct()) return false;
    const auto fields = ojson::Table<Record>::fields();
    const Record& start = ojson::startOf<Record>();
    // One a kind and thread: a record holds no record of its own kind.
    thread_local Choice choice(names);
    bool read = members(choice, [&](size_t slot) {
      return std::visit([&](auto m) { return field(r.*m, start.*m); }, fields[slot].member);
    });
    if (!read) return false;
    for (size_t k = 0; k < fields.size(); ++k) {
      if (!choice.taken(k)) std::visit([&](auto m) { r.*m = start.*m; }, fields[k].member);
    }
    if constexpr (requires { ojson::Table<Record>::check(r); }) {
      return ojson::Table<Record>::check(r).ok();
    }
    return true;
  }

  ojson::Reader r_;
  size_t listHint_ = 0;  // the length of the last list read of a record's fields
};

}  // namespace

std::optional<Contents> ReadDirect(std::string_view bytes) {
  return DirectReader(bytes).run();
}

namespace {

// Writes a record the way the tree writer writes its JSON form.
class DirectWriter {
 public:
  explicit DirectWriter(std::string& out) : out_(out) {}

  template <class Record>
  void record(const Record& r) {
    out_.push_back('{');
    bool first = true;
    members(r, 0, ojson::Table<Record>::fields().size(), first);
    out_.push_back('}');
  }
  // The members from..to-1 of the record's table that are written; first: none was before them.
  template <class Record>
  void members(const Record& r, size_t from, size_t to, bool& first) {
    ojson::visitFields(r, ojson::Table<Record>::fields().subspan(from, to - from),
                       [&](size_t i, const auto& f, const auto& v) {
                         const bool itself = ojson::writtenItself(f, v);
                         if (!itself && f.empty == ojson::Empty::Omitted) return;
                         name<Record>(from + i, first);
                         if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
                           if (itself) return openedText(v);
                           out_.pop_back();  // the name's opening quote
                         } else if (itself) {
                           return value(v);
                         }
                         out_.append(f.empty == ojson::Empty::Null ? "null" : "[]");
                       });
  }
  // The name of member k as written: with the opening quote of a text value, which a member
  // written otherwise takes back.
  template <class Record>
  void name(size_t k, bool& first) {
    const Names<Record>& names = namesOf<Record>();
    out_.append(first ? names.first[k] : names.later[k]);
    first = false;
  }

 private:
  // The member names of a record as written, each with its colon, the opening quote of a text
  // value and, for all but the first member written, the comma before it.
  template <class Record>
  struct Names {
    Names() {
      for (const auto& f : ojson::Table<Record>::fields()) {
        std::string name = ojson::Encode(ojson::Value(f.key), kFileForm).value() + ":";
        std::visit(
            [&](auto m) {
              using T = std::decay_t<decltype(std::declval<const Record&>().*m)>;
              if constexpr (std::is_same_v<T, std::string>) name += '"';
            },
            f.member);
        first.push_back(name);
        later.push_back("," + name);
      }
    }
    std::vector<std::string> first, later;
  };
  template <class Record>
  static const Names<Record>& namesOf() {
    static const Names<Record> kNames;
    return kNames;
  }

  // A text after its opening quote.
  void openedText(std::string_view s) {
    if (ojson::WrittenAsItStands(s, kFileForm)) {
      out_.append(s);
      out_.push_back('"');
      return;
    }
    // Whatever needs an escape gets the tree writer's own; a text always encodes.
    out_.append(std::string_view(ojson::Encode(ojson::Value(s), kFileForm).value()).substr(1));
  }
  void value(int64_t v) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    out_.append(digits, end);
  }
  void value(int v) { value(int64_t{v}); }
  void value(bool v) { out_.append(v ? "true" : "false"); }
  template <class T>
  void value(const T& v) {
    if constexpr (ojson::Tabled<T>) {
      record(v);
    } else if constexpr (ojson::RecordList<T>) {
      out_.push_back('[');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out_.push_back(',');
        record(v[i]);
      }
      out_.push_back(']');
    } else {  // the rest as the tree writer writes it
      out_.append(ojson::Encode(ojson::valueOf(v), kFileForm).value());
    }
  }

  std::string& out_;
};

}  // namespace

Result<std::string> WriteTree(const model::Subscription& sub) {
  return ojson::Encode(model::ToJson(sub), kFileForm);
}

namespace {

// The place of the servers in a subscription's members.
size_t serversMember() {
  static const size_t kAt = [] {
    const auto fields = ojson::Table<model::Subscription>::fields();
    size_t k = 0;
    while (k < fields.size() && fields[k].key != "servers") ++k;
    return k;
  }();
  return kAt;
}

}  // namespace

bool DirectParts::append(std::string& out, size_t room) {
  DirectWriter w(out);
  const auto& servers = sub_.Servers;
  const size_t at = serversMember();
  const size_t count = ojson::Table<model::Subscription>::fields().size();
  if (!opened_) {
    opened_ = true;
    if (servers.empty()) {
      w.record(sub_);
      return true;
    }
    out.push_back('{');
    w.members(sub_, 0, at, first_);
    w.name<model::Subscription>(at, first_);
    out.push_back('[');
  }
  const size_t stop = out.size() + room;
  while (next_ < servers.size()) {
    if (next_ > 0) out.push_back(',');
    w.record(servers[next_++]);
    if (out.size() >= stop && next_ < servers.size()) return false;
  }
  out.push_back(']');
  w.members(sub_, at + 1, count, first_);
  out.push_back('}');
  return true;
}

void WriteDirect(const model::Subscription& sub, std::string& out) {
  // About what a server of a panel takes, so that a long list is not copied as it grows.
  size_t need = out.size() + 512 + 800 * sub.Servers.size();
  if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
  DirectWriter(out).record(sub);
}

}  // namespace tw::store
