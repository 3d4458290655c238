/*
 * Turns the bytes of a signed manifest into a Manifest, and release notes and dates into display
 * text. OpenManifest unwraps the envelope, decodes the payload, checks the signature over the
 * decoded bytes and then parses those same bytes, so with verify set no manifest field is read
 * before the signature holds. The field tables drive both the reading and the writing of the
 * records.
 */
#include "update/manifest.h"

#include <re2/re2.h>

#include <array>

#include "signing/ed25519.h"
#include "signing/envelope.h"
#include "update/fields.h"
#include "update/signatures.h"
#include "update/texts.h"
#include "util/base64.h"
#include "util/text.h"

namespace tw::update {

namespace {

using ojson::Empty;

// The order the maker writes them in.
const auto kReleaseNoteFields = std::to_array<ReleaseNoteField>({
    {"version", &ReleaseNote::Version},
    {"date", &ReleaseNote::Date},
    {"notes", &ReleaseNote::Notes},
});

const auto kManifestFields = std::to_array<ManifestField>({
    {"version", &Manifest::Version},
    {"forced", &Manifest::Forced, Empty::Omitted},
    {"date", &Manifest::Date},
    {"notes", &Manifest::Notes},
    {"size", &Manifest::Size},
    {"exe", &Manifest::Exe},
    {"setup", &Manifest::Setup},
    {"sig", &Manifest::Sig},
    {"history", &Manifest::History, Empty::Omitted},
});

Result<Manifest> readManifest(std::string_view payload) {
  auto v = ojson::DecodeObject(payload);
  if (!v.ok()) return v.error();
  return ojson::ReadRecord<Manifest>(ojson::Value(std::move(v).value()));
}

std::optional<std::string> decode64(std::string_view text) {
  return base64::decode(text, base64::Alphabet::Standard, true, true);
}

}  // namespace

std::span<const ReleaseNoteField> ReleaseNoteFields() {
  return kReleaseNoteFields;
}
std::span<const ManifestField> ManifestFields() {
  return kManifestFields;
}

ojson::Value ToJson(const ReleaseNote& n) {
  return ojson::WriteRecord(n);
}

ojson::Value ToJson(const Manifest& m) {
  return ojson::WriteRecord(m);
}

Result<Manifest> OpenManifest(const Feed& feed, std::string_view bytes, bool verify) {
  auto env = signing::ReadEnvelope(bytes);
  if (!env.ok()) return env.error().wrap(texts::kManifestUnreadable);
  auto payload = decode64(env->payload);
  if (!payload) return Error(texts::kManifestDamaged);
  // Without verify the feed's key is not needed at all. With it, a signature that is not Base64
  // and one that does not match give the same error.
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
  // The ".." test looks for the two characters anywhere, so a name such as "a..b" is refused as
  // well.
  if (m->Version.empty() || m->Exe.empty() || m->Sig.empty() || contains(m->Exe, "..") ||
      contains(m->Exe, "://"))
    return Error(texts::kManifestIncomplete);
  return m;
}

// Labels go before bullets are rewritten, because their pattern needs the "-" or "*" in front. "##
// Изменения", then "- Release 1.2: **Fix**" on the next line, ends as "• Fix".
std::string CleanChangelog(std::string_view notes) {
  static const RE2 heading(R"((?m)^\s{0,3}#{1,6}\s*)");
  static const RE2 releaseLabel(R"((?m)^(\s*[-*]\s*)Release\s+[\d.]+:\s*)");
  static const RE2 bullet(R"((?m)^\s*[-*]\s+)");
  std::string s(notes);
  RE2::GlobalReplace(&s, heading, "");
  RE2::GlobalReplace(&s, releaseLabel, "\\1");
  RE2::GlobalReplace(&s, bullet, "• ");
  // Trimmed first so that the word is found behind leading blank lines; its size counts UTF-8
  // bytes, which is what erase expects.
  s = trim(s);
  constexpr std::string_view kWord = "Изменения";
  if (startsWith(s, kWord)) s.erase(0, kWord.size());
  return trim(replaceAll(s, "**", ""));
}

std::string formatDate(std::string_view timestamp) {
  // Without a "T" find gives npos and substr keeps the whole text, so a bare "2025-03-07" works
  // too.
  std::string_view day = timestamp.substr(0, timestamp.find('T'));
  std::vector<std::string> f = split(day, "-");
  if (f.size() != 3) return {};
  return f[2] + "." + f[1] + "." + f[0];
}

}  // namespace tw::update
