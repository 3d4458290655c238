#include "guardsvc/corelog.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include "util/base64.h"
#include "util/random.h"
#include "util/text.h"

namespace tw::guardsvc {

namespace {

constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
constexpr std::string_view kSealedPrefix = "enc:";
constexpr std::string_view kDispatcher = "[Info] app/dispatcher: ";

// The core's lines are bytes, not necessarily UTF-8: the patterns work on bytes.
RE2::Options bytePatterns() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

const RE2& detourPattern() {
  static const RE2 re(R"(taking detour \[([^\]]*)\] for \[(.*)\])", bytePatterns());
  return re;
}
// Only the program's own rules (their tags begin "tw:") give a destination.
const RE2& rulePattern() {
  static const RE2 re(R"(Hit route rule: \[(tw:[^\]]*)\])", bytePatterns());
  return re;
}
const RE2& sealedPattern() {
  static const RE2 re(R"(for \[(enc:[A-Za-z0-9+/]+)\])", bytePatterns());
  return re;
}

struct CipherCtx {
  CipherCtx() : ctx(EVP_CIPHER_CTX_new()) {}
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  EVP_CIPHER_CTX* ctx;
};

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

}  // namespace

std::unique_ptr<LogCipher> LogCipher::Make(std::string_view key) {
  if (key.size() != kLogKeySize) return nullptr;
  return std::unique_ptr<LogCipher>(new LogCipher(std::string(key)));
}

std::string LogCipher::seal(std::string_view plain) const {
  // The random source stops the program rather than fail, so every nonce is fresh.
  const std::string nonce = randomBytes(kNonce);
  CipherCtx c;
  std::string out = nonce;
  out.resize(kNonce + plain.size() + kTag);
  int len = 0, tail = 0;
  if (!c.ctx ||
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, bytes(key_), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(c.ctx, bytes(out) + kNonce, &len, bytes(plain), int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, bytes(out) + kNonce + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, int(kTag),
                          bytes(out) + kNonce + len + tail) != 1)
    return {};
  return std::string(kSealedPrefix) + base64::encode(out, base64::Alphabet::Standard, false);
}

std::optional<std::string> LogCipher::open(std::string_view sealed) const {
  if (sealed.size() < kNonce + kTag) return std::nullopt;
  const std::string_view nonce = sealed.substr(0, kNonce);
  const std::string_view body = sealed.substr(kNonce, sealed.size() - kNonce - kTag);
  std::string tag(sealed.substr(sealed.size() - kTag));
  CipherCtx c;
  std::string plain(body.size(), '\0');
  int len = 0, tail = 0;
  if (!c.ctx ||
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, bytes(key_), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(c.ctx, bytes(plain), &len, bytes(body), int(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, int(kTag), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, bytes(plain) + len, &tail) != 1)
    return std::nullopt;
  plain.resize(size_t(len) + size_t(tail));
  return plain;
}

std::string SealDest(const LogCipher* cipher, std::string_view dest) {
  if (!cipher || dest.empty() || dest == "-") return {};
  return cipher->seal(dest);
}

std::string OpenDest(const LogCipher* cipher, std::string_view sealed) {
  if (startsWith(sealed, kSealedPrefix)) sealed.remove_prefix(kSealedPrefix.size());
  auto raw = base64::decode(sealed, base64::Alphabet::Standard, false, true);
  if (!cipher || !raw || raw->size() < kNonce) return "-";
  return cipher->open(*raw).value_or("-");
}

std::optional<std::string> FilterCoreLine(std::string_view line, const LogCipher* cipher) {
  if (contains(line, "app/observatory:")) return std::string(line);
  re2::StringPiece outbound, dest, rule;
  if (!contains(line, "taking detour [") ||
      !RE2::PartialMatch(line, detourPattern(), &outbound, &dest))
    return std::nullopt;
  std::string kept(kDispatcher);
  if (!RE2::PartialMatch(line, rulePattern(), &rule)) {
    kept.append("taking detour [").append(outbound).append("] for [-]");
    return kept;
  }
  std::string sealed = SealDest(cipher, dest);
  kept.append("Hit route rule: [").append(rule).append("] so taking detour [");
  kept.append(outbound).append("] for [").append(sealed.empty() ? "-" : sealed).append("]");
  return kept;
}

NewKey NewLogKey() {
  std::string key = randomBytes(kLogKeySize);
  std::string text = base64::encode(key);
  return {std::move(key), std::move(text)};
}

std::vector<std::string> OpenLines(std::string_view key, std::vector<std::string> lines) {
  const auto cipher = LogCipher::Make(key);
  for (std::string& line : lines) {
    re2::StringPiece sealed;
    if (!RE2::PartialMatch(line, sealedPattern(), &sealed)) continue;
    const size_t at = size_t(sealed.data() - line.data());
    line.replace(at, sealed.size(), OpenDest(cipher.get(), sealed));
  }
  return lines;
}

void CoreLog::add(std::string_view line) {
  std::lock_guard lock(mu_);
  auto kept = FilterCoreLine(line, cipher_.get());
  if (!kept) return;
  lines_.push_back(std::move(*kept));
  ++next_;
  if (lines_.size() > kCoreLogMax)
    lines_ = std::vector<std::string>(std::make_move_iterator(lines_.end() - kCoreLogKeep),
                                      std::make_move_iterator(lines_.end()));
}

void CoreLog::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

void CoreLog::setKey(std::string_view key) {
  auto cipher = LogCipher::Make(key);
  std::lock_guard lock(mu_);
  cipher_ = std::move(cipher);
}

CoreLog::Since CoreLog::since(int64_t cursor) const {
  std::lock_guard lock(mu_);
  const int64_t first = next_ - int64_t(lines_.size());
  if (cursor < first || cursor > next_) cursor = first;
  return {std::vector<std::string>(lines_.begin() + (cursor - first), lines_.end()), next_};
}

}  // namespace tw::guardsvc
