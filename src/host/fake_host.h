// A window for tests of what runs on the window: it keeps what was asked of it (the calls, the
// events, the clipboard, the opened addresses) and answers from what the test set.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/browser.h"
#include "host/host.h"

namespace tw::host {

// Records the addresses it was asked to open; fails them when told to.
class FakeBrowser : public BrowserLauncher {
 public:
  Status open(std::string_view url) override;
  std::vector<std::string> opened() const;
  void failWith(std::string text);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
  std::string failure_;
};

class FakeHost : public Host {
 public:
  explicit FakeHost(WindowOptions options = {}) : options_(std::move(options)) {}

  void show() override;
  void hide() override;
  void minimise() override;
  void unminimise() override;
  void resize(int width, int height) override;
  void centre() override;
  void quit() override;
  std::vector<Screen> screens() override;
  void raise() override;
  desktop::WindowFacts state() override;
  Result<std::string> clipboardRead() override;
  Status clipboardWrite(std::string_view text) override;
  std::string openFile(std::string_view title, const std::vector<FileFilter>& filters) override;
  Status openURL(std::string_view url) override;
  void emit(std::string_view name, const ojson::Value& payload) override;

  // What the test sets.
  void setScreens(std::vector<Screen> screens);
  void setFocused(bool focused);
  void setChosenFile(std::string path);
  FakeBrowser& browser() { return browser_; }

  // What the test reads.
  std::vector<std::string> calls() const;  // "show", "resize 980x660", ...
  std::vector<std::pair<std::string, ojson::Value>> events() const;
  std::pair<int, int> size() const;
  std::string clipboard() const;
  bool quitAsked() const;

 private:
  void note(std::string call);

  WindowOptions options_;
  FakeBrowser browser_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::string, ojson::Value>> events_;
  std::vector<Screen> screens_{{0, 0, 1920, 1080, true, true}};
  int width_ = options_.width, height_ = options_.height;
  bool shown_ = !options_.startHidden, iconified_ = false, focused_ = true, quit_ = false;
  std::string clipboard_, chosen_;
};

}  // namespace tw::host
