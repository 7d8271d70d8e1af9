// Synthetic pointer input through the XTEST extension of the test's X server, and the
// popup windows (menus) that the program shows on it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

typedef struct _XDisplay Display;

namespace e2e {

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

class Pointer {
 public:
  // Connects to the X server at `display` (":<n>").
  explicit Pointer(const std::string& display);
  ~Pointer();
  Pointer(const Pointer&) = delete;
  Pointer& operator=(const Pointer&) = delete;
  bool connected() const { return display_ != nullptr; }

  void move_to(int x, int y);
  // A press and release of the first button at that point of the screen.
  void click_at(int x, int y);
  // The topmost mapped popup window (an override-redirect window larger than a dot), once
  // one is there; nothing when none comes within `timeout`.
  std::optional<Box> wait_for_popup(std::chrono::milliseconds timeout);
  // The program's window (the client that the window manager lists) where its content
  // begins on the screen, inside the manager's frame; nothing when none is listed within
  // `timeout`.
  std::optional<Box> main_window(std::chrono::milliseconds timeout);

 private:
  std::string name_;
  Display* display_ = nullptr;
};

}  // namespace e2e
