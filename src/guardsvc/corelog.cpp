/*
 * Reduces the core's output to the lines that may be kept and serves them by cursor. add passes
 * each line through FilterCoreLine and stores the result, and since hands out what a reader has
 * not yet seen. One mutex guards the lines, the running count and the cipher, so a key change
 * never falls in the middle of a line.
 */
#include "guardsvc/corelog.h"

#include <re2/re2.h>

#include "util/text.h"

namespace tw::guardsvc {

namespace {

constexpr std::string_view kDispatcher = "[Info] app/dispatcher: ";

// The core's lines are bytes, not necessarily UTF-8: the patterns work on bytes.
RE2::Options bytePatterns() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

const RE2& detourPattern() {
  // The last group is greedy and runs to the final "]", so a destination with brackets of its own,
  // such as an IPv6 address, is caught whole.
  static const RE2 re(R"(taking detour \[([^\]]*)\] for \[(.*)\])", bytePatterns());
  return re;
}
// Only the program's own rules (their tags begin "tw:") give a destination.
const RE2& rulePattern() {
  static const RE2 re(R"(Hit route rule: \[(tw:[^\]]*)\])", bytePatterns());
  return re;
}
}  // namespace

std::optional<std::string> FilterCoreLine(std::string_view line, const LogCipher* cipher) {
  if (contains(line, "app/observatory:")) return std::string(line);
  re2::StringPiece outbound, dest, rule;
  if (!contains(line, "taking detour [") ||
      !RE2::PartialMatch(line, detourPattern(), &outbound, &dest))
    return std::nullopt;
  // The line is rebuilt from the matched pieces, so other text in the original does not slip
  // through.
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

std::vector<std::string> CoreLog::filter(const std::vector<std::string>& lines) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> kept;
  for (const std::string& line : lines)
    if (auto k = FilterCoreLine(line, cipher_.get())) kept.push_back(std::move(*k));
  return kept;
}

CoreLog::Since CoreLog::since(int64_t cursor) const {
  std::lock_guard lock(mu_);
  // The oldest kept line's number: after 4001 lines and one cut, 4001 - 2000 = 2001. A cursor of
  // 4000 then yields one line, and one of 1500 restarts at 2001.
  const int64_t first = next_ - int64_t(lines_.size());
  if (cursor < first || cursor > next_) cursor = first;
  return {std::vector<std::string>(lines_.begin() + (cursor - first), lines_.end()), next_};
}

}  // namespace tw::guardsvc
