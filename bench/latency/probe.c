// Key-to-pixel latency: presses keys through XTest into the focused window and
// polls the X server (XGetImage) for the first changed pixel of a band of that
// window, the row the cursor is on. Prints one latency in milliseconds a key.
//   probe WINDOW X Y W H COUNT
// Keys alternate between "x" and BackSpace, so the row never fills. Between
// keys it waits until the band has been still for a while.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static XImage* grab(Display* d, Window w, int x, int y, int width, int height) {
  return XGetImage(d, w, x, y, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
}

static int same(const XImage* a, const XImage* b) {
  size_t bytes = (size_t)a->bytes_per_line * (size_t)a->height;
  return memcmp(a->data, b->data, bytes) == 0;
}

// Waits until the band stays unchanged for quiet_ms; returns the last image.
static XImage* settle(Display* d, Window w, int x, int y, int width, int height, double quiet_ms) {
  XImage* last = grab(d, w, x, y, width, height);
  double still_since = now_ms();
  while (now_ms() - still_since < quiet_ms) {
    XImage* next = grab(d, w, x, y, width, height);
    if (!same(last, next)) still_since = now_ms();
    XDestroyImage(last);
    last = next;
  }
  return last;
}

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: probe WINDOW X Y W H COUNT\n");
    return 2;
  }
  Window w = (Window)strtoul(argv[1], NULL, 0);
  int x = atoi(argv[2]), y = atoi(argv[3]), width = atoi(argv[4]), height = atoi(argv[5]);
  int count = atoi(argv[6]);
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "probe: cannot open the display\n");
    return 1;
  }
  KeyCode keys[2] = {XKeysymToKeycode(d, XK_x), XKeysymToKeycode(d, XK_BackSpace)};
  for (int i = 0; i < count; i++) {
    XImage* before = settle(d, w, x, y, width, height, 60);
    KeyCode key = keys[i % 2];
    XTestFakeKeyEvent(d, key, True, CurrentTime);
    XTestFakeKeyEvent(d, key, False, CurrentTime);
    XSync(d, False);
    double start = now_ms();
    double latency = -1;
    while (now_ms() - start < 2000) {
      XImage* next = grab(d, w, x, y, width, height);
      int changed = !same(before, next);
      XDestroyImage(next);
      if (changed) {
        latency = now_ms() - start;
        break;
      }
    }
    XDestroyImage(before);
    printf("%.3f\n", latency);
    fflush(stdout);
  }
  XCloseDisplay(d);
  return 0;
}
