#include "pointer.hpp"

// Before Xlib, whose macros (Success, None, Status) would stand in its way.
#include "harness.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <thread>

namespace e2e {

using namespace std::chrono_literals;

namespace {

// A window that goes away while it is looked at is no fault of the test.
int ignore_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

Pointer::Pointer(const std::string& display) : name_(display), display_(XOpenDisplay(display.c_str())) {
  XSetErrorHandler(ignore_error);
}

Pointer::~Pointer() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

void Pointer::move_to(int x, int y) {
  XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
  XSync(display_, False);
}

void Pointer::click_at(int x, int y) {
  // The pointer arrives beside the point and then moves onto it, as a hand would, so that
  // the menu sees a motion over the item before the button goes down.
  move_to(x - 3, y);
  std::this_thread::sleep_for(100ms);
  move_to(x, y);
  std::this_thread::sleep_for(100ms);
  XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  XSync(display_, False);
  std::this_thread::sleep_for(50ms);
  XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  XSync(display_, False);
}

namespace {

// The topmost mapped popup window larger than a dot (a menu), or nothing.
std::optional<Box> top_popup(Display* display) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Box> found;
  // The children come bottom first: the last popup found is the topmost.
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display, children[i], &a)) continue;
    if (a.map_state != IsViewable || !a.override_redirect || a.c_class != InputOutput) continue;
    if (a.width < 20 || a.height < 20) continue;
    found = Box{a.x, a.y, a.width, a.height};
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

std::optional<Box> Pointer::wait_for_popup(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto box = top_popup(display_)) return box;
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

std::optional<Box> Pointer::main_window(std::chrono::milliseconds timeout) {
  XClient manager(name_);
  const Window window = manager.wait_for_window(timeout);
  XWindowAttributes a{};
  if (window == 0 || !XGetWindowAttributes(display_, window, &a)) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child)) return std::nullopt;
  return Box{x, y, a.width, a.height};
}

}  // namespace e2e
