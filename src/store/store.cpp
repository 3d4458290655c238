// Opening, reading and saving "state.json". The memory is the truth once the store is open; the
// file is its copy, rewritten whole after every change.
#include <algorithm>

#include "appdir/appdir.h"
#include "routes/records.h"
#include "store/store.h"

namespace tw::store {

namespace {

constexpr std::string_view kFileName = "state.json";
constexpr std::string_view kBrokenSuffix = ".broken";
constexpr std::string_view kBOM = "\xEF\xBB\xBF";
// A read that fails for another reason than a missing file is tried again briefly: a virus
// scanner or a backup tool may hold the file for a moment.
constexpr int kReadTries = 3;
constexpr std::chrono::milliseconds kReadPause{100};

Error saveError(const Error& e) {
  return e.wrap("настройки не сохранены");
}

}  // namespace

Store::Store(std::string path, const brand::Passport& edition, std::shared_ptr<Files> files,
             ErrorHook hook)
    : path_(std::move(path)), edition_(edition), files_(std::move(files)), hook_(std::move(hook)) {}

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
  Files::ReadResult read;
  for (int attempt = 1; attempt <= kReadTries; attempt++) {
    read = files_->Read(path_);
    if (read.outcome != Files::Outcome::Failed || attempt == kReadTries) break;
    files_->Pause(kReadPause * attempt);
  }
  if (read.outcome == Files::Outcome::Failed) {
    Error reason = read.error.value_or(Error("файл не прочитан"));
    setAside(reason);
    if (!withheld_)
      report(Error("файл настроек «" + path_ + "» не прочитан и отложен как «" +
                   std::string(kFileName) + std::string(kBrokenSuffix) + "»: " + reason.text()));
  } else if (read.outcome == Files::Outcome::Read) {
    std::string_view bytes = read.bytes;
    if (bytes.starts_with(kBOM)) bytes.remove_prefix(kBOM.size());
    if (auto st = parse(bytes); !st.ok()) {
      settings_ = store::Settings{};
      subs_.clear();
      setAside(st.error());
    }
  }
  normalize(settings_, edition_);
  if (withheld_) report(*withheld_);
}

Status Store::parse(std::string_view bytes) {
  auto v = ojson::Decode(bytes);
  if (!v.ok()) return v.error();
  if (v->isNull()) return {};
  // Read in place: the tree holds every server, and a copy would double the cost of opening.
  if (!v->isObject()) return Error("JSON-значение не является объектом");
  ojson::Fields in(v->asObject());
  store::Settings settings;
  if (const ojson::Value* s = in.member("settings")) {
    auto read = SettingsFromJson(*s);
    if (!read.ok()) return read.error().wrap("поле settings");
    settings = std::move(read).value();
  }
  std::vector<model::Subscription> subs;
  if (const ojson::Array* list = in.list("subscriptions")) {
    subs.reserve(list->size());
    for (const auto& item : *list) {
      auto sub = model::SubscriptionFromJson(item);
      if (!sub.ok()) return sub.error().wrap("поле subscriptions");
      subs.push_back(std::move(sub).value());
    }
  }
  TW_TRY(in.status());
  // An old file that turned the start-up ping off had only the flag.
  if (settings.PingOnStart.empty() && !settings.AutoPingOnStart) settings.PingOnStart = "off";
  settings_ = std::move(settings);
  subs_.clear();
  subs_.reserve(subs.size());
  for (auto& sub : subs) subs_.push_back(Kept{std::move(sub), {}});
  return {};
}

// A file the store cannot use is moved out of the way so that the first change does not write
// over what the user may still recover. When even that fails, the file is left alone and no
// change is written in this run.
void Store::setAside(const Error& reason) {
  std::string broken = path_ + std::string(kBrokenSuffix);
  if (auto st = files_->Rename(path_, broken); !st.ok()) {
    withheld_ = Error("файл «" + path_ + "» не прочитан (" + reason.text() +
                      ") и не отложен в сторону (" + st.error().text() +
                      "), поэтому до перезапуска программы изменения в него не записываются");
  }
}

Status Store::saveLocked() {
  dirty_ = true;
  if (withheld_) return saveError(*withheld_);
  const ojson::EncodeOptions compact{"", true};
  auto settings = ojson::Encode(ToJson(settings_), compact);
  if (!settings.ok()) return saveError(settings.error());
  size_t size = settings->size() + 64;
  for (auto& kept : subs_) {
    if (kept.json.empty()) {
      auto json = ojson::Encode(model::ToJson(kept.sub), compact);
      if (!json.ok()) return saveError(json.error());
      kept.json = std::move(json).value();
    }
    size += kept.json.size() + 1;
  }
  // The same text as the whole document encoded at once.
  std::string bytes;
  bytes.reserve(size);
  bytes.append(R"({"settings":)").append(*settings).append(R"(,"subscriptions":)");
  if (subs_.empty()) bytes.append("null");
  for (size_t i = 0; i < subs_.size(); i++) bytes.append(i == 0 ? "[" : ",").append(subs_[i].json);
  bytes.append(subs_.empty() ? "}" : "]}");
  if (auto st = files_->Write(path_, bytes); !st.ok()) return saveError(st.error());
  dirty_ = false;
  return {};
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
  store::Settings copy;
  Status st;
  {
    std::lock_guard lock(mu_);
    change(settings_);
    normalize(settings_, edition_);
    st = saveLocked();
    copy = settings_;
  }
  report(st);
  if (saved) *saved = st;
  return copy;
}

std::vector<model::Subscription> Store::Subscriptions() const {
  std::lock_guard lock(mu_);
  std::vector<model::Subscription> out;
  out.reserve(subs_.size());
  for (const auto& kept : subs_) out.push_back(kept.sub);
  return out;
}

std::optional<model::Subscription> Store::Subscription(std::string_view url) const {
  std::lock_guard lock(mu_);
  for (const auto& kept : subs_)
    if (kept.sub.URL == url) return kept.sub;
  return std::nullopt;
}

Status Store::Upsert(model::Subscription sub, int64_t nowMillis) {
  Status st;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(subs_.begin(), subs_.end(),
                           [&](const Kept& k) { return k.sub.URL == sub.URL; });
    if (it != subs_.end()) {
      sub.AddedAtMillis = it->sub.AddedAtMillis > 0 ? it->sub.AddedAtMillis : nowMillis;
      *it = Kept{std::move(sub), {}};
    } else {
      if (sub.AddedAtMillis <= 0) sub.AddedAtMillis = nowMillis;
      subs_.push_back(Kept{std::move(sub), {}});
    }
    st = saveLocked();
  }
  report(st);
  return st;
}

Status Store::Remove(std::string_view url) {
  Status st;
  {
    std::lock_guard lock(mu_);
    std::erase_if(subs_, [&](const Kept& k) { return k.sub.URL == url; });
    st = saveLocked();
  }
  report(st);
  return st;
}

Status Store::Move(std::string_view url, int64_t delta) {
  Status st;
  {
    std::lock_guard lock(mu_);
    auto it =
        std::find_if(subs_.begin(), subs_.end(), [&](const Kept& k) { return k.sub.URL == url; });
    if (it == subs_.end()) return {};
    auto i = static_cast<int64_t>(it - subs_.begin());
    auto size = static_cast<int64_t>(subs_.size());
    // Compared without forming i + delta, which could overflow.
    if (delta < -i || delta >= size - i) return {};
    std::swap(subs_[i], subs_[i + delta]);
    st = saveLocked();
  }
  report(st);
  return st;
}

Status Store::Flush() {
  Status st;
  {
    std::lock_guard lock(mu_);
    if (!dirty_) return {};
    st = saveLocked();
  }
  report(st);
  return st;
}

}  // namespace tw::store
