// The program's own main window, as far as the rest of the program needs it: raising it when a
// second launch comes in, and asking whether it is seen and has the focus. The desktop
// application registers its window here once the window exists; until then, and after the
// window is gone, there is no window: raising does nothing and the state reads visible and
// active (so nothing is held back from an interface nobody can tell is hidden).
#pragma once

#include <memory>
#include <mutex>

namespace tw::desktop {

// What the window host implements. The calls come from any thread; the host moves them to its
// user-interface thread as it needs. A call that throws counts as a failure.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  // Shows the window (from hidden or minimised) and brings it to the foreground with the focus.
  virtual void present() = 0;
  virtual bool visible() = 0;    // mapped and shown
  virtual bool minimised() = 0;  // iconified
  virtual bool active() = 0;     // has the keyboard focus among the desktop's windows
};

struct WindowFacts {
  bool visible = true;
  bool active = true;
};

// The registration of the program's window, one per process, owned by the application.
class OwnWindow {
 public:
  // The window is held weakly: once its owner drops it, it counts as gone.
  void Register(const std::shared_ptr<WindowControl>& window);
  void Unregister();
  // Whether a window is registered and alive.
  bool Found() const;

  // Shows, restores and raises the window; does nothing without one and never fails.
  void RaiseOwnWindow() const;
  // Hidden or minimised: (false, false); visible: active as the window says. Without a window,
  // or when the window fails to answer: (true, true).
  WindowFacts WindowState() const;

 private:
  std::shared_ptr<WindowControl> current() const;
  mutable std::mutex mu_;
  std::weak_ptr<WindowControl> window_;
};

}  // namespace tw::desktop
