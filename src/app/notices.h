// The desktop notices: what one says, how its texts are cut to the lengths the notice area
// takes, and the notifier that shows them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tw::app {

// The longest title and text a notice carries, in UTF-16 units.
inline constexpr size_t kNoticeTitleUnits = 63;
inline constexpr size_t kNoticeTextUnits = 255;

struct Notice {
  std::string title;
  std::string text;
  bool warning = false;  // the warning icon instead of the information one
  bool operator==(const Notice&) const = default;
};

// The notice with its title and text made valid UTF-8 and cut to their lengths.
Notice MakeNotice(std::string_view title, std::string_view text, bool warning);

// The longest start of the text that fits the UTF-16 units and ends between two characters: a
// surrogate pair is never split, nor a flag (two regional indicators). The text must be valid
// UTF-8.
std::string CutToUnits(std::string_view text, size_t units);

// Shows notices; any thread may call it.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void notify(const Notice& notice) = 0;
};

class MainLoopCalls;

// The desktop's notification service. A click on a notice runs onClick on the main loop; a
// notice that could not be shown is told to log. Everything libnotify does runs on the main
// loop through main, which must outlive the loop's last turn.
struct DesktopNotifierOptions {
  MainLoopCalls& main;
  std::string appName;
  std::function<void()> onClick;
  std::function<void(std::string_view)> log;
};
std::unique_ptr<Notifier> NewDesktopNotifier(DesktopNotifierOptions options);

}  // namespace tw::app
