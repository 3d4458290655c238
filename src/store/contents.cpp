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

// The names of one kind of record, looked up by their lower-case form.
class NameTable {
 public:
  explicit NameTable(std::vector<std::string_view> names) : names_(std::move(names)) {
    for (size_t k = 0; k < names_.size(); ++k) {
      lower_.emplace_back(asciiLower(names_[k]), k);
      quoted_.push_back('"' + std::string(names_[k]) + '"');
    }
    std::sort(lower_.begin(), lower_.end());
    for (size_t k = 1; k < lower_.size(); ++k) {
      if (lower_[k - 1].first == lower_[k].first) distinct_ = false;
    }
  }
  template <class Fields>
  static NameTable of(Fields fields) {
    std::vector<std::string_view> names;
    for (const auto& f : fields) names.push_back(f.key);
    return NameTable(std::move(names));
  }

  size_t size() const { return names_.size(); }
  std::string_view name(size_t slot) const { return names_[slot]; }
  // The name as its text is written: between quotes (the names need no escapes).
  std::string_view quoted(size_t slot) const { return quoted_[slot]; }
  // The slot of the name that the member name equals without regard to ASCII case; npos when
  // none. lower is scratch space.
  size_t find(std::string_view key, std::string& lower) const {
    lower.assign(key);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    auto it = std::lower_bound(lower_.begin(), lower_.end(), lower,
                               [](const auto& e, const std::string& k) { return e.first < k; });
    return it != lower_.end() && it->first == lower ? it->second : std::string::npos;
  }
  bool distinct() const { return distinct_; }

 private:
  std::vector<std::string_view> names_;
  std::vector<std::pair<std::string, size_t>> lower_;
  std::vector<std::string> quoted_;
  bool distinct_ = true;
};

// Which member each name of a record takes, offered the members one by one.
class Choice {
 public:
  explicit Choice(const NameTable& names) : names_(names), slots_(names.size()) {}

  void reset() {
    // Each record starts a new round: a slot is taken when it was taken in this round.
    if (++round_ == 0) {
      for (auto& s : slots_) s.round = 0;
      round_ = 1;
    }
    next_ = 0;
  }
  // The quoted name expected next: files the store wrote give the names in table order.
  std::string_view expected() const {
    return next_ < names_.size() ? names_.quoted(next_) : std::string_view();
  }
  // The slot the member under this name now takes (npos: none), or false when the name cannot be
  // judged here: beyond ASCII it may fold onto a name in ways only the tree reader knows.
  // asExpected: the name is the one expected() gave.
  bool offer(std::string_view key, bool asExpected, size_t* slot) {
    *slot = std::string::npos;
    size_t k = next_;
    bool exact = asExpected;
    if (!asExpected) {
      for (char c : key)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
      k = names_.find(key, lower_);
      if (k == std::string::npos) return true;
      exact = key == names_.name(k);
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

 private:
  struct Slot {
    uint32_t round = 0;  // the round it was last taken in
    bool exact = false;
    std::string foldKey;
  };
  const NameTable& names_;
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
    static const NameTable kTop({"settings", "subscriptions"});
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
  // A list or null; null leaves out empty. Each item starts as a copy of start, the record's
  // start values, which read(item) reads over.
  template <class Item>
  bool list(std::vector<Item>& out, bool (DirectReader::*read)(Item&), const Item& start) {
    auto kind = r_.peek();
    if (kind == ojson::Kind::Null) return r_.null();
    if (kind != ojson::Kind::Array || !r_.enterArray()) return false;
    while (r_.item()) {
      out.push_back(start);
      if (!(this->*read)(out.back())) return false;
    }
    return !r_.failed();
  }

  bool subscriptions(std::vector<model::Subscription>& out) {
    return list(out, &DirectReader::subscription, model::StoredSubscriptionStart());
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

  // One scalar member over the field: the value when it is of the field's kind, the start value
  // for null (a later repeat replaces an earlier one); another kind gives up.
  bool scalar(std::string& out, const std::string& start) {
    auto kind = r_.peek();
    if (kind == ojson::Kind::Null) {
      out = start;
      return r_.null();
    }
    return kind == ojson::Kind::String && r_.text(out);
  }
  bool scalar(int64_t& out, int64_t start) {
    auto kind = r_.peek();
    if (kind == ojson::Kind::Null) {
      out = start;
      return r_.null();
    }
    std::string_view text;
    return kind == ojson::Kind::Number && r_.number(text) && parseInt64(text, &out);
  }
  bool scalar(bool& out, bool start) {
    auto kind = r_.peek();
    if (kind == ojson::Kind::Null) {
      out = start;
      return r_.null();
    }
    return kind == ojson::Kind::Bool && r_.boolean(out);
  }

  template <class Record, class... Types>
  bool field(const model::Field<Record, Types...>& f, Record& r, const Record& start) {
    return std::visit([&](auto m) { return scalar(r.*m, start.*m); }, f.member);
  }

  // A record of scalar fields only, read over r, which holds the start values.
  template <class Record>
  bool scalars(const NameTable& names, std::span<const model::ScalarField<Record>> fields,
               Record& r, const Record& start) {
    if (!names.distinct()) return false;
    thread_local Choice choice(names);
    return members(choice, [&](size_t slot) { return field(fields[slot], r, start); });
  }

  bool server(model::ServerConfig& s) {
    static const NameTable kNames = NameTable::of(model::ServerFields());
    return scalars(kNames, model::ServerFields(), s, model::StoredServerStart()) &&
           model::Valid(s.Protocol);
  }

  bool subscription(model::Subscription& s) {
    using SF = model::ScalarField<model::Subscription>;
    static const SF kFields[] = {{"url", &model::Subscription::URL},
                                 {"title", &model::Subscription::Title},
                                 {"dns", &model::Subscription::DNS},
                                 {"addedAtMillis", &model::Subscription::AddedAtMillis},
                                 {"updatedAtMillis", &model::Subscription::UpdatedAtMillis}};
    constexpr size_t kInfoSlot = 5, kServersSlot = 6;
    static const NameTable kNames(
        {"url", "title", "dns", "addedAtMillis", "updatedAtMillis", "info", "servers"});
    static const NameTable kInfo = NameTable::of(model::InfoFields());
    // s holds the start values; a later member under a name replaces what an earlier one gave.
    const model::Subscription& start = model::StoredSubscriptionStart();
    Choice choice(kNames);
    return members(choice, [&](size_t slot) {
      if (slot == kServersSlot) {
        s.Servers.clear();
        return list(s.Servers, &DirectReader::server, model::StoredServerStart());
      }
      if (slot == kInfoSlot) {
        s.Info = {};
        return scalars(kInfo, model::InfoFields(), s.Info, start.Info);
      }
      return field(kFields[slot], s, start);
    });
  }

  ojson::Reader r_;
};

}  // namespace

std::optional<Contents> ReadDirect(std::string_view bytes) {
  return DirectReader(bytes).run();
}

namespace {

// Writes a subscription the way the tree writer writes its JSON form.
class DirectWriter {
 public:
  explicit DirectWriter(std::string& out) : out_(out) {}

  void subscription(const model::Subscription& s) {
    // About what a server of a panel takes, so that a long list is not copied as it grows.
    size_t need = out_.size() + 512 + 800 * s.Servers.size();
    if (need > out_.capacity()) out_.reserve(std::max(need, 2 * out_.capacity()));
    member(R"({"url":)", s.URL);
    member(R"(,"title":)", s.Title);
    member(R"(,"dns":)", s.DNS);
    out_.append(R"(,"servers":[)");
    static const Names kServer(model::ServerFields());
    for (size_t i = 0; i < s.Servers.size(); ++i) {
      if (i > 0) out_.push_back(',');
      scalars(s.Servers[i], model::ServerFields(), kServer);
    }
    member(R"(],"addedAtMillis":)", s.AddedAtMillis);
    member(R"(,"updatedAtMillis":)", s.UpdatedAtMillis);
    out_.append(R"(,"info":)");
    static const Names kInfo(model::InfoFields());
    scalars(s.Info, model::InfoFields(), kInfo);
    out_.push_back('}');
  }

 private:
  // The member's value after what goes before it: the name, its colon and any punctuation.
  template <class T>
  void member(std::string_view before, const T& v) {
    out_.append(before);
    value(v);
  }

  // The member names of a record as written, each with its colon, the opening quote of a text
  // value and, for all but the first member written, the comma before it.
  struct Names {
    template <class Record>
    explicit Names(std::span<const model::ScalarField<Record>> fields) {
      for (const auto& f : fields) {
        std::string name = ojson::Encode(ojson::Value(f.key), kFileForm).value() + ":";
        if (std::holds_alternative<std::string Record::*>(f.member)) name += '"';
        first.push_back(name);
        later.push_back("," + name);
      }
    }
    std::vector<std::string> first, later;
  };

  void value(std::string_view s) {
    out_.push_back('"');
    openedText(s);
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
  void value(bool v) { out_.append(v ? "true" : "false"); }

  // A record of scalar fields, in table order; an empty text is left out where the table says.
  template <class Record>
  void scalars(const Record& r, std::span<const model::ScalarField<Record>> fields,
               const Names& names) {
    out_.push_back('{');
    bool first = true;
    model::visitFields(r, fields, [&](size_t k, const auto& f, const auto& v) {
      constexpr bool text = std::is_same_v<std::decay_t<decltype(v)>, std::string>;
      if constexpr (text) {
        if (f.omitEmpty && v.empty()) return;
      }
      out_.append(first ? names.first[k] : names.later[k]);
      first = false;
      if constexpr (text) {
        openedText(v);
      } else {
        value(v);
      }
    });
    out_.push_back('}');
  }

  std::string& out_;
};

}  // namespace

Result<std::string> WriteTree(const model::Subscription& sub) {
  return ojson::Encode(model::ToJson(sub), kFileForm);
}

void WriteDirect(const model::Subscription& sub, std::string& out) {
  DirectWriter(out).subscription(sub);
}

}  // namespace tw::store
