#include "engine/log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

#include <re2/re2.h>

#include "appdir/appdir.h"
#include "util/text.h"

namespace tw::engine {

std::string TimeOfDayStamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms));
  return buf;
}

std::string DefaultLogPath() {
  return appdir::Sub("logs") + "/tarnwick.log";
}

Log::Log(const std::string& path) : Log(path.empty() ? nullptr : OpenLogFile(path)) {}

Log::Log(std::unique_ptr<LogFile> file) : file_(std::move(file)) {
  if (file_) size_ = file_->size();
}

void Log::Add(std::string_view text) {
  std::string line = TimeOfDayStamp();
  line += ' ';
  line += text;
  std::lock_guard lock(mu_);
  if (file_ && size_ < kFileCap) {
    int64_t n = file_->append(line + "\r\n");
    if (n > 0) size_ += n;
  }
  lines_.push_back(std::move(line));
  while (lines_.size() > kMaxLines) lines_.pop_front();
}

std::string Log::Text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i) out += '\n';
    out += lines_[i];
  }
  return out;
}

namespace {

// Every match of the pattern (which never matches an empty text) replaced by what rewrite makes
// of it: given the text, where the match starts, the match and its first group.
template <typename Rewrite>
std::string replaceEach(const std::string& text, const RE2& re, const Rewrite& rewrite) {
  std::string out;
  re2::StringPiece input(text), groups[2];
  const int n = std::min(re.NumberOfCapturingGroups() + 1, 2);
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, n)) {
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    out.append(text, pos, start - pos);
    out += rewrite(text, start, std::string_view(groups[0].data(), groups[0].size()),
                   std::string_view(groups[1].data(), groups[1].size()));
    pos = start + groups[0].size();
  }
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  return out;
}

// Scheme and host of a web address, with "/…" when the address went on after one more character;
// the user part before the host is dropped, which also counts as going on.
std::string maskedAddress(std::string_view whole, std::string_view hostPart) {
  if (auto at = hostPart.find('@'); at != std::string_view::npos) hostPart.remove_prefix(at + 1);
  std::string out = startsWith(asciiLower(whole.substr(0, 7)), "http://") ? "http://" : "https://";
  out += hostPart;
  if (whole.size() > out.size() + 1) out += "/…";
  return out;
}

std::string maskAddresses(const std::string& text) {
  static const RE2 re(R"((?i)\bhttps?://([^/\s"'<>?#]+)[^\s"'<>]*)");
  return replaceEach(text, re,
                     [](const std::string&, size_t, std::string_view whole, std::string_view host) {
                       return maskedAddress(whole, host);
                     });
}

constexpr const char* kHidden = "<скрыто>";

// A path from the root, as a crash trace names the executable and a log names files: it tells
// the maker where, and hides no secret but in a long name of its own, which is masked alone
// (the user's folder goes by its own pass).
bool isPath(std::string_view run) {
  static const RE2 root(R"(/[a-z0-9]{1,16}/.*)");
  return RE2::FullMatch(run, root);
}
std::string maskLongNames(std::string_view path) {
  static const RE2 name(R"([A-Za-z0-9_\-+=]{32,})");
  std::string out(path);
  RE2::GlobalReplace(&out, name, kHidden);
  return out;
}

// A symbol of a crash trace's frame, "(<symbol>+0x<offset>)" (a compiler's copy of a function
// adds ".cold" or ".isra.0" to its name): the maker's own code, no secret.
bool isFrameSymbol(const std::string& text, size_t start) {
  static const RE2 frame(R"([A-Za-z_][A-Za-z0-9_.]*\+0x[0-9a-f]+\))");
  re2::StringPiece rest(text.data() + start, text.size() - start);
  return start > 0 && text[start - 1] == '(' && RE2::Consume(&rest, frame);
}

// Long runs of token characters go, but for paths and a trace's symbols.
std::string maskTokens(const std::string& text) {
  static const RE2 re(R"([A-Za-z0-9_\-+/=]{32,})");
  return replaceEach(text, re,
                     [](const std::string& all, size_t start, std::string_view run,
                        std::string_view) -> std::string {
                       if (isFrameSymbol(all, start)) return std::string(run);
                       if (isPath(run)) return maskLongNames(run);
                       return kHidden;
                     });
}

}  // namespace

std::string ScrubLog(std::string_view text) {
  static const RE2 links(
      R"((?i)\b(vless|vmess|trojan|ss|ssr|hysteria2?|hy2|tuic|wireguard|socks5?|happ|tarnwick(-dev)?)://[^\s"'<>]+)");
  static const RE2 uuids(R"((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)");
  static const RE2 mails(R"((?i)\b[a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,}\b)");
  static const RE2 ipv4(R"(\b(\d{1,3})\.(\d{1,3})\.\d{1,3}\.\d{1,3}\b)");
  static const RE2 ipv6(R"((?i)\b([0-9a-f]{1,4}):([0-9a-f]{1,4}):[0-9a-f:]{2,}\b)");
  static const RE2 userDir(R"((?i)(\\Users\\)[^\\\s"']+)");
  // The data folder lives in the user's home ("~/.local/share" unless moved), named by login.
  static const RE2 homeDir(R"((/home/)[^/\s"']+)");

  // In this order: a link's own parts must not be masked piecemeal first, and a web address
  // keeps its host before the address rules shorten it.
  std::string out(text);
  RE2::GlobalReplace(&out, links, "<ссылка скрыта>");
  out = maskAddresses(out);
  RE2::GlobalReplace(&out, uuids, "<uuid>");
  RE2::GlobalReplace(&out, mails, "<почта>");
  out = maskTokens(out);
  const std::pair<const RE2*, const char*> rest[] = {{&ipv4, "\\1.\\2.x.x"},
                                                     {&ipv6, "\\1:\\2:…"},
                                                     {&userDir, "\\1<user>"},
                                                     {&homeDir, "\\1<user>"}};
  for (const auto& [re, rewrite] : rest) RE2::GlobalReplace(&out, *re, rewrite);
  return out;
}

}  // namespace tw::engine
