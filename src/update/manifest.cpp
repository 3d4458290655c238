#include "update/manifest.h"

#include <re2/re2.h>

#include "ojson/records.h"
#include "signing/ed25519.h"
#include "signing/envelope.h"
#include "update/signatures.h"
#include "update/texts.h"
#include "util/base64.h"
#include "util/text.h"

namespace tw::update {

namespace {

Status readNote(const ojson::Object& o, ReleaseNote& n) {
  ojson::Fields in(o);
  in.read("version", n.Version);
  in.read("date", n.Date);
  in.read("notes", n.Notes);
  return in.status();
}

Result<Manifest> readManifest(std::string_view payload) {
  auto v = ojson::DecodeObject(payload);
  if (!v.ok()) return v.error();
  Manifest m;
  ojson::Fields in(*v);
  in.read("version", m.Version);
  in.read("forced", m.Forced);
  in.read("date", m.Date);
  in.read("notes", m.Notes);
  in.read("size", m.Size);
  in.read("exe", m.Exe);
  in.read("setup", m.Setup);
  in.read("sig", m.Sig);
  ojson::readRecords(in, "history", m.History, readNote);
  TW_TRY(in.status());
  return m;
}

std::optional<std::string> decode64(std::string_view text) {
  return base64::decode(text, base64::Alphabet::Standard, true, true);
}

}  // namespace

ojson::Value ToJson(const ReleaseNote& n) {
  return ojson::Ordered{{"version", n.Version}, {"date", n.Date}, {"notes", n.Notes}};
}

ojson::Value ToJson(const Manifest& m) {
  ojson::Ordered o{{"version", m.Version}};
  if (m.Forced) o.emplace_back("forced", true);
  o.emplace_back("date", m.Date);
  o.emplace_back("notes", m.Notes);
  o.emplace_back("size", m.Size);
  o.emplace_back("exe", m.Exe);
  o.emplace_back("setup", m.Setup);
  o.emplace_back("sig", m.Sig);
  if (!m.History.empty()) {
    ojson::Array history;
    for (const ReleaseNote& n : m.History) history.push_back(ToJson(n));
    o.emplace_back("history", std::move(history));
  }
  return o;
}

Result<Manifest> OpenManifest(const Feed& feed, std::string_view bytes, bool verify) {
  auto env = signing::ReadEnvelope(bytes);
  if (!env.ok()) return env.error().wrap(texts::kManifestUnreadable);
  auto payload = decode64(env->payload);
  if (!payload) return Error(texts::kManifestDamaged);
  if (verify) {
    auto key = publicKey(feed);
    if (!key.ok()) return key.error();
    auto sig = decode64(env->sig);
    if (!sig ||
        !signing::verifyEd25519(*key, ManifestMessage(feed.edition.ManifestPrefix, *payload), *sig))
      return Error(texts::kManifestSignature);
  }
  auto m = readManifest(*payload);
  if (!m.ok()) return m.error().wrap(texts::kManifestUnreadable);
  if (m->Version.empty() || m->Exe.empty() || m->Sig.empty() || contains(m->Exe, "..") ||
      contains(m->Exe, "://"))
    return Error(texts::kManifestIncomplete);
  return m;
}

std::string CleanChangelog(std::string_view notes) {
  static const RE2 heading(R"((?m)^\s{0,3}#{1,6}\s*)");
  static const RE2 releaseLabel(R"((?m)^(\s*[-*]\s*)Release\s+[\d.]+:\s*)");
  static const RE2 bullet(R"((?m)^\s*[-*]\s+)");
  std::string s(notes);
  RE2::GlobalReplace(&s, heading, "");
  RE2::GlobalReplace(&s, releaseLabel, "\\1");
  RE2::GlobalReplace(&s, bullet, "• ");
  s = trim(s);
  constexpr std::string_view kWord = "Изменения";
  if (startsWith(s, kWord)) s.erase(0, kWord.size());
  return trim(replaceAll(s, "**", ""));
}

std::string formatDate(std::string_view timestamp) {
  std::string_view day = timestamp.substr(0, timestamp.find('T'));
  std::vector<std::string> f = split(day, "-");
  if (f.size() != 3) return {};
  return f[2] + "." + f[1] + "." + f[0];
}

}  // namespace tw::update
