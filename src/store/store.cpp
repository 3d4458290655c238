// Opening, reading and saving "state.json". The memory is the truth once the store is open; the
// file is its copy, rewritten whole after every change. Other processes may save the same file:
// a change is made while they are held off, over the file's content read again when one of them
// has written it since this store last read or wrote it.
#include <algorithm>
#include <map>
#include <type_traits>
#include <variant>
#include <vector>

#include "appdir/appdir.h"
#include "model/fields.h"
#include "model/texts.h"
#include "ojson/texts.h"
#include "store/contents.h"
#include "store/store.h"
#include "store/texts.h"
#include "util/text.h"

namespace tw::store {

namespace {

constexpr std::string_view kFileName = "state.json";
constexpr std::string_view kBrokenSuffix = ".broken";
constexpr std::string_view kBOM = "\xEF\xBB\xBF";
// A read that fails for another reason than a missing file is tried again briefly: a virus
// scanner or a backup tool may hold the file for a moment.
constexpr int kReadTries = 3;
constexpr std::chrono::milliseconds kReadPause{100};
// The size of the parts a save writes a long list of servers in.
constexpr size_t kSavePart = size_t{256} << 10;

Error saveError(const Error& e) {
  return e.wrap(texts::kSettingsNotSaved);
}

// A text as the file gives it back: the writer puts U+FFFD for every byte that is not UTF-8.
std::string heldForm(std::string_view text) {
  return isValidUtf8(text) ? std::string(text) : repairUtf8(text);
}

// True when some text of the value, a record's over its table, has bytes that are not UTF-8.
template <class T>
bool hasBrokenText(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return !isValidUtf8(v);
  } else if constexpr (ojson::Tabled<T>) {
    bool broken = false;
    ojson::visitFields(v, ojson::Table<T>::fields(), [&](size_t, const auto&, const auto& field) {
      broken = broken || hasBrokenText(field);
    });
    return broken;
  } else if constexpr (ojson::IsList<T>::value) {
    return std::ranges::any_of(v, [](const auto& item) { return hasBrokenText(item); });
  } else {
    return false;
  }
}

// The record as the file will give it back after a restart, so that the memory holds the same
// before one as after it (a lookup by the address it hands out keeps finding it).
model::Subscription asStored(model::Subscription sub) {
  if (!hasBrokenText(sub)) return sub;
  auto text = WriteTree(sub);
  if (!text.ok()) return sub;
  auto tree = ojson::Decode(*text);
  if (!tree.ok()) return sub;
  auto back = model::SubscriptionFromJson(*tree);
  return back.ok() ? std::move(back).value() : sub;
}

// The members of the settings' JSON form that a change set; null for one it left out.
using SettingsPatch = std::map<std::string, ojson::Value>;

ojson::Object membersOf(const Settings& s) {
  return ojson::ToObject(ToJson(s).asOrdered());
}

SettingsPatch patchOf(const Settings& before, const Settings& after) {
  ojson::Object was = membersOf(before);
  ojson::Object now = membersOf(after);
  SettingsPatch patch;
  for (auto& [name, value] : now) {
    auto it = was.find(name);
    if (it == was.end() || !(it->second == value)) patch[name] = value;
  }
  for (const auto& [name, value] : was)
    if (!now.contains(name)) patch[name] = nullptr;
  return patch;
}

void applyPatch(Settings& s, const SettingsPatch& patch) {
  ojson::Object members = membersOf(s);
  for (const auto& [name, value] : patch) members[name] = value;
  auto read = SettingsFromJson(ojson::Value(std::move(members)));
  if (read.ok()) s = std::move(read).value();
}

struct Upserted {
  Store::Record sub;
};
struct Removed {
  std::string url;
};
struct Moved {
  std::string url;
  int64_t delta;
};

}  // namespace

struct Store::Pending {
  std::variant<SettingsPatch, Upserted, Removed, Moved> change;
};

Status Files::WritePieces(const std::string& path, const appdir::Pieces& next) {
  std::string bytes;
  while (const std::optional<std::string_view> piece = next()) bytes.append(*piece);
  return Write(path, std::string_view(bytes));
}

std::unique_ptr<Files::Hold> Files::Exclusive(const std::string&, bool) {
  return nullptr;
}
std::unique_ptr<Files::Seen> Files::Look(const std::string&) {
  return nullptr;
}
void Files::RemoveLeftovers(const std::string&) {}

Store::Store(std::string path, const brand::Passport& edition, std::shared_ptr<Files> files,
             ErrorHook hook)
    : path_(std::move(path)), edition_(edition), files_(std::move(files)), hook_(std::move(hook)) {}

Store::~Store() = default;

std::unique_ptr<Store> Store::Open() {
  return Open(Options{});
}

std::unique_ptr<Store> Store::Open(Options options) {
  std::string path = options.path;
  if (path.empty()) path = appdir::Dir() + "/" + std::string(kFileName);
  auto files = options.files ? options.files : SystemFiles();
  const brand::Passport& edition = options.edition ? *options.edition : brand::Current();
  std::unique_ptr<Store> s(
      new Store(std::move(path), edition, std::move(files), std::move(options.onError)));
  s->load();
  return s;
}

void Store::load() {
  std::vector<Error> notes;
  std::optional<Error> withheld;
  {
    std::lock_guard held(saveMu_);
    auto hold = files_->Exclusive(path_, false);
    // Copies are made only while the file is held: one found now is of a save that never ended.
    if (hold) files_->RemoveLeftovers(path_);
    std::optional<Contents> read = readIn(notes);
    std::lock_guard lock(mu_);
    if (read) adopt(std::move(*read));
    normalize(settings_, edition_);
    withheld = withheld_;
  }
  for (const auto& note : notes) report(note);
  if (withheld) report(*withheld);
}

// Reads the file for the memory: its content, which is to replace the memory, or none when the
// file is missing or cannot be read or decoded, and is then set aside. Called with saveMu_ held
// and mu_ not: a read of a large file does not hold up the memory's readers.
std::optional<Contents> Store::readIn(std::vector<Error>& notes) {
  // Looked at before the read: a save that comes in between shows as a change at the next save.
  look();
  Files::ReadResult read;
  for (int attempt = 1; attempt <= kReadTries; attempt++) {
    read = files_->Read(path_);
    if (read.outcome != Files::Outcome::Failed || attempt == kReadTries) break;
    files_->Pause(kReadPause * attempt);
  }
  if (read.outcome == Files::Outcome::Missing) return std::nullopt;
  if (read.outcome == Files::Outcome::Failed) {
    Error reason = read.error.value_or(Error(texts::kNotRead));
    setAside(reason);
    if (!withheld_)
      notes.push_back(Error(texts::setAside(
          path_, std::string(kFileName) + std::string(kBrokenSuffix), reason.text())));
  } else {
    std::string_view bytes = read.bytes;
    if (bytes.starts_with(kBOM)) bytes.remove_prefix(kBOM.size());
    // The store's own files read straight into the records; anything else through the tree.
    std::optional<Contents> direct = ReadDirect(bytes);
    if (direct) return direct;
    Result<Contents> tree = ReadTree(bytes);
    if (tree.ok()) return std::move(tree).value();
    setAside(tree.error());
  }
  look();
  return std::nullopt;
}

// Puts what the file holds in the memory; called with both locks held.
void Store::adopt(Contents&& in) {
  // An old file that turned the start-up ping off had only the flag.
  if (in.settings.PingOnStart.empty() && !in.settings.AutoPingOnStart)
    in.settings.PingOnStart = "off";
  settings_ = std::move(in.settings);
  subs_.clear();
  subs_.reserve(in.subs.size());
  for (auto& sub : in.subs)
    subs_.push_back(Kept{std::make_shared<const model::Subscription>(std::move(sub))});
}

// A file the store cannot use is moved out of the way so that the first change does not write
// over what the user may still recover. When even that fails, the file is left alone and no
// change is written in this run.
void Store::setAside(const Error& reason) {
  std::string broken = path_ + std::string(kBrokenSuffix);
  if (auto st = files_->Rename(path_, broken); !st.ok()) {
    withheld_ = Error(texts::withheld(path_, reason.text(), st.error().text()));
  }
}

// Brings the memory up to the file when another process has saved it since this store last read
// or wrote it: the file's content, with the changes this store could not save made again over it.
// Called with saveMu_ held; the memory's readers see it either before or after, never the file's
// content without this store's changes.
void Store::catchUp(std::vector<Error>& notes) {
  if (withheld_ || !seen_ || seen_->Current()) return;
  std::optional<Contents> read = readIn(notes);
  std::lock_guard lock(mu_);
  if (read) {
    adopt(std::move(*read));
    for (const auto& change : pending_) replay(change);
  }
  normalize(settings_, edition_);
}

// Makes one change over the file's latest content while other processes are held off it, and
// saves it; unsaved (when given) tells what to make again should the save fail, and stored is told
// when the memory holds the change. The change runs under mu_, the save after it is released.
Status Store::commit(const Change& change, const std::function<Pending()>& unsaved,
                     const std::function<void()>& stored) {
  std::vector<Error> notes;
  Status st;
  {
    std::lock_guard held(saveMu_);
    auto hold = files_->Exclusive(path_, true);
    catchUp(notes);
    bool changed = false;
    {
      std::lock_guard lock(mu_);
      changed = change();
    }
    if (changed) {
      if (stored) stored();
      st = save();
      // What the change left is read without mu_: nothing else changes the memory meanwhile.
      if (!st.ok() && !withheld_ && unsaved) pending_.push_back(unsaved());
    }
  }
  for (const auto& note : notes) report(note);
  report(st);
  return st;
}

// Called with saveMu_ held and mu_ not: the memory changes only under both, so it is read here
// without mu_, and its readers are not held up by the encoding, the write and the wait for the
// disk.
Status Store::save() {
  dirty_ = true;
  if (withheld_) return saveError(*withheld_);
  auto settings = ojson::Encode(ToJson(settings_), kFileForm);
  if (!settings.ok()) return saveError(settings.error());
  // The same text as the whole document encoded at once, made as it is written: a record at a
  // time, and a long list of servers in parts, so that a save holds a part of a large list's
  // text, never all of it.
  std::string piece = R"({"settings":)" + *settings + R"(,"subscriptions":)";
  if (subs_.empty()) piece += "null}";
  bool started = false;
  size_t at = 0;  // the record being written
  std::optional<DirectParts> parts;
  const auto next = [&]() -> std::optional<std::string_view> {
    if (!started) {
      started = true;
      return piece;
    }
    if (at >= subs_.size()) return std::nullopt;
    piece.clear();
    if (!parts) {
      piece.push_back(at == 0 ? '[' : ',');
      parts.emplace(*subs_[at].sub);
    }
    if (parts->append(piece, kSavePart)) {
      parts.reset();
      if (++at == subs_.size()) piece += "]}";
    }
    return piece;
  };
  if (auto st = files_->WritePieces(path_, next); !st.ok()) return saveError(st.error());
  dirty_ = false;
  pending_.clear();
  look();
  return {};
}

// The version seen before is let go on a thread of its own. It is mostly a file that a save has
// since replaced, which no other process can see any more and which only this store still holds
// open: closing it frees the whole file on the disk, milliseconds for a large one, and the
// caller of the change need not wait for that.
void Store::look() {
  std::shared_ptr<Files::Seen> before = std::exchange(seen_, files_->Look(path_));
  if (before) releases_.release(std::move(before));
}

void Store::report(const Status& st) const {
  if (st.ok()) return;
  ErrorHook hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  if (hook) hook(st.error());
}

void Store::SetErrorHook(ErrorHook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

store::Settings Store::Settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

store::Settings Store::UpdateSettings(const std::function<void(store::Settings&)>& change,
                                      Status* saved) {
  store::Settings before;
  store::Settings copy;
  Status st = commit(
      [&] {
        before = settings_;
        change(settings_);
        normalize(settings_, edition_);
        copy = settings_;
        return true;
      },
      [&] { return Pending{patchOf(before, settings_)}; });
  if (saved) *saved = st;
  return copy;
}

// The copies are made from the shared records outside the lock: those never change.
std::vector<model::Subscription> Store::Subscriptions() const {
  const std::vector<Record> records = Records();
  std::vector<model::Subscription> out;
  out.reserve(records.size());
  for (const Record& r : records) out.push_back(*r);
  return out;
}

std::vector<Store::Record> Store::Records() const {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  out.reserve(subs_.size());
  for (const auto& kept : subs_) out.push_back(kept.sub);
  return out;
}

Store::Record Store::RecordOf(std::string_view url) const {
  std::string held = heldForm(url);
  std::lock_guard lock(mu_);
  const Kept* kept = findLocked(held);
  return kept ? kept->sub : nullptr;
}

std::optional<model::Subscription> Store::Subscription(std::string_view url) const {
  if (Record r = RecordOf(url)) return *r;
  return std::nullopt;
}

const Store::Kept* Store::findLocked(std::string_view url) const {
  for (const auto& kept : subs_)
    if (kept.sub->URL == url) return &kept;
  return nullptr;
}

void Store::upsertLocked(model::Subscription sub, int64_t nowMillis) {
  auto it = std::find_if(subs_.begin(), subs_.end(),
                         [&](const Kept& k) { return k.sub->URL == sub.URL; });
  if (it != subs_.end()) {
    sub.AddedAtMillis = it->sub->AddedAtMillis > 0 ? it->sub->AddedAtMillis : nowMillis;
    *it = Kept{std::make_shared<const model::Subscription>(std::move(sub))};
  } else {
    if (sub.AddedAtMillis <= 0) sub.AddedAtMillis = nowMillis;
    subs_.push_back(Kept{std::make_shared<const model::Subscription>(std::move(sub))});
  }
}

void Store::removeLocked(std::string_view url) {
  std::erase_if(subs_, [&](const Kept& k) { return k.sub->URL == url; });
}

bool Store::moveLocked(std::string_view url, int64_t delta) {
  auto it =
      std::find_if(subs_.begin(), subs_.end(), [&](const Kept& k) { return k.sub->URL == url; });
  if (it == subs_.end()) return false;
  auto i = static_cast<int64_t>(it - subs_.begin());
  auto size = static_cast<int64_t>(subs_.size());
  // Compared without forming i + delta, which could overflow.
  if (delta < -i || delta >= size - i) return false;
  std::swap(subs_[i], subs_[i + delta]);
  return true;
}

void Store::replay(const Pending& pending) {
  const auto& change = pending.change;
  if (const auto* patch = std::get_if<SettingsPatch>(&change)) {
    applyPatch(settings_, *patch);
  } else if (const auto* upserted = std::get_if<Upserted>(&change)) {
    // Its first-added time was settled when it was made.
    upsertLocked(*upserted->sub, upserted->sub->AddedAtMillis);
  } else if (const auto* removed = std::get_if<Removed>(&change)) {
    removeLocked(removed->url);
  } else if (const auto* moved = std::get_if<Moved>(&change)) {
    moveLocked(moved->url, moved->delta);
  }
}

Status Store::Upsert(model::Subscription sub, int64_t nowMillis,
                     const std::function<void()>& stored) {
  // The file is read back as a whole, so one server it cannot read would set every
  // subscription and setting aside at the next start: such a record is never stored.
  for (const model::ServerConfig& server : sub.Servers) {
    if (!model::Valid(server.Protocol)) {
      return Error(model::texts::unknownProtocol(server.Protocol))
          .wrap(texts::kSubscriptionNotSaved);
    }
  }
  sub = asStored(std::move(sub));
  const std::string url = sub.URL;
  return commit(
      [&] {
        upsertLocked(std::move(sub), nowMillis);
        return true;
      },
      [&] { return Pending{Upserted{findLocked(url)->sub}}; }, stored);
}

Status Store::Remove(std::string_view url) {
  std::string held = heldForm(url);
  return commit(
      [&] {
        removeLocked(held);
        return true;
      },
      [&] { return Pending{Removed{held}}; });
}

Status Store::Move(std::string_view url, int64_t delta) {
  std::string held = heldForm(url);
  return commit([&] { return moveLocked(held, delta); },
                [&] {
                  return Pending{Moved{held, delta}};
                });
}

Status Store::Flush() {
  return commit([this] { return dirty_; }, nullptr);
}

}  // namespace tw::store
