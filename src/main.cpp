#include <unistd.h>

#include <cstdlib>

#include "app/run.hpp"

int main(int argc, char** argv) {
  // GLib's slice allocator keeps what freed widgets and objects held in caches of its own for
  // the life of the process; with malloc, closing a page's menus gives that memory back. It
  // reads its setting before main runs, so the program starts itself once more with it (the
  // same process, arguments and environment), unless the user has chosen.
  if (std::getenv("G_SLICE") == nullptr && setenv("G_SLICE", "always-malloc", 0) == 0) ::execv("/proc/self/exe", argv);
  return app::run(argc, argv);
}
