// Holds a passive grab of Control+Shift+Space on the root window, as another application that
// owns the same shortcut would, until it is killed.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdio>
#include <initializer_list>
#include <unistd.h>

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const KeyCode space = XKeysymToKeycode(d, XK_space);
  const unsigned extras[] = {0u, Mod2Mask, LockMask, Mod2Mask | LockMask};
  for (unsigned extra : extras)
    XGrabKey(d, space, ControlMask | ShiftMask | extra, DefaultRootWindow(d), True, GrabModeAsync,
             GrabModeAsync);
  XSync(d, False);
  std::printf("grabbed\n");
  std::fflush(stdout);
  for (;;) pause();
}
