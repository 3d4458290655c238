/*
 * Stands in for a window by recording requests and answering from plain fields. The window
 * operations change a flag or the size under mu_ and log a line through note(); the test's setters
 * write the same fields, and the getters return copies made under the lock, so a test may read
 * while another thread still calls. Addresses go through OpenWebAddress to the fake browser, which
 * has a lock and a planted failure text of its own.
 */
#include "host/fake_host.h"

#include <algorithm>

namespace tw::host {

Status FakeBrowser::open(std::string_view url) {
  std::lock_guard lock(mu_);
  // An empty text means no failure, so failWith("") turns failing off again. An address that fails
  // is not recorded.
  if (!failure_.empty()) return Error(failure_);
  opened_.emplace_back(url);
  return {};
}

std::vector<std::string> FakeBrowser::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

void FakeBrowser::failWith(std::string text) {
  std::lock_guard lock(mu_);
  failure_ = std::move(text);
}

// Takes no lock: the callers already hold mu_, and std::mutex cannot be locked twice by one
// thread.
void FakeHost::note(std::string call) {
  calls_.push_back(std::move(call));
}

void FakeHost::show() {
  std::lock_guard lock(mu_);
  shown_ = true;
  note("show");
}

void FakeHost::hide() {
  std::lock_guard lock(mu_);
  shown_ = false;
  note("hide");
}

void FakeHost::minimise() {
  std::lock_guard lock(mu_);
  iconified_ = true;
  note("minimise");
}

void FakeHost::unminimise() {
  std::lock_guard lock(mu_);
  iconified_ = false;
  note("unminimise");
}

void FakeHost::resize(int width, int height) {
  std::lock_guard lock(mu_);
  // The log shows the size after raising, not the one asked for: with the default minimum of
  // 980x660, resize(100, 700) is noted as "resize 980x700".
  width_ = std::max(width, options_.minWidth);
  height_ = std::max(height, options_.minHeight);
  note("resize " + std::to_string(width_) + "x" + std::to_string(height_));
}

void FakeHost::centre() {
  std::lock_guard lock(mu_);
  note("centre");
}

void FakeHost::quit() {
  std::lock_guard lock(mu_);
  quit_ = true;
  note("quit");
}

std::vector<Screen> FakeHost::screens() {
  std::lock_guard lock(mu_);
  return screens_;
}

void FakeHost::raise() {
  std::lock_guard lock(mu_);
  shown_ = true;
  iconified_ = false;
  focused_ = true;
  note("raise");
}

desktop::WindowFacts FakeHost::state() {
  std::lock_guard lock(mu_);
  // A hidden or iconified window reports no focus, but focused_ keeps its value and counts again
  // once the window is back.
  if (!shown_ || iconified_) return {false, false};
  return {true, focused_};
}

Result<std::string> FakeHost::clipboardRead() {
  std::lock_guard lock(mu_);
  return clipboard_;
}

Status FakeHost::clipboardWrite(std::string_view text) {
  std::lock_guard lock(mu_);
  clipboard_ = text;
  return {};
}

std::string FakeHost::openFile(std::string_view title, const std::vector<FileFilter>& filters) {
  std::lock_guard lock(mu_);
  // Gives one line per dialog, for example "openFile Pick [Text *.txt text/plain]", with a bracket
  // for each filter.
  std::string call = "openFile " + std::string(title);
  for (const auto& f : filters) {
    call += " [" + f.name;
    if (!f.pattern.empty()) call += " " + f.pattern;
    for (const auto& mime : f.mimeTypes) call += " " + mime;
    call += "]";
  }
  note(std::move(call));
  return chosen_;
}

Status FakeHost::openURL(std::string_view url) {
  // mu_ is not taken, since browser_ guards its own state.
  return OpenWebAddress(browser_, url);
}

void FakeHost::emit(std::string_view name, const ojson::Value& payload) {
  std::lock_guard lock(mu_);
  events_.emplace_back(std::string(name), payload);
}

void FakeHost::setScreens(std::vector<Screen> screens) {
  std::lock_guard lock(mu_);
  screens_ = std::move(screens);
}

void FakeHost::setFocused(bool focused) {
  std::lock_guard lock(mu_);
  focused_ = focused;
}

void FakeHost::setChosenFile(std::string path) {
  std::lock_guard lock(mu_);
  chosen_ = std::move(path);
}

std::vector<std::string> FakeHost::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::pair<std::string, ojson::Value>> FakeHost::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::pair<int, int> FakeHost::size() const {
  std::lock_guard lock(mu_);
  return {width_, height_};
}

std::string FakeHost::clipboard() const {
  std::lock_guard lock(mu_);
  return clipboard_;
}

bool FakeHost::quitAsked() const {
  std::lock_guard lock(mu_);
  return quit_;
}

}  // namespace tw::host
