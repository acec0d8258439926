// X11 facts of the windows under test, read with Xlib.
#include "support/gui.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace gui {

namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

std::optional<std::vector<unsigned char>> property(Display* d, Window w, const char* name, Atom type, int* format,
                                                   unsigned long* count) {
  Atom atom = XInternAtom(d, name, True);
  if (atom == None) return std::nullopt;
  Atom actual = None;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, atom, 0, 1 << 20, False, type, &actual, format, &items, &after, &data) != Success ||
      actual == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  std::size_t unit = *format == 32 ? sizeof(long) : std::size_t(*format / 8);
  std::vector<unsigned char> bytes(data, data + items * unit);
  XFree(data);
  *count = items;
  return bytes;
}

std::optional<long> cardinal(Display* d, Window w, const char* name) {
  int format = 0;
  unsigned long count = 0;
  auto bytes = property(d, w, name, AnyPropertyType, &format, &count);
  if (!bytes || format != 32 || count < 1) return std::nullopt;
  return reinterpret_cast<const long*>(bytes->data())[0];
}

std::string title_of(Display* d, Window w) {
  int format = 0;
  unsigned long count = 0;
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  if (auto bytes = property(d, w, "_NET_WM_NAME", utf8, &format, &count); bytes && format == 8)
    return std::string(bytes->begin(), bytes->end());
  if (auto bytes = property(d, w, "WM_NAME", AnyPropertyType, &format, &count); bytes && format == 8)
    return std::string(bytes->begin(), bytes->end());
  return {};
}

}  // namespace

// A window can go away between listing it and reading it (the web view's
// helper windows come and go): such a request fails with BadWindow, which must
// not end the test program as Xlib's default handler would.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

XDisplay::XDisplay(const std::string& name) {
  XSetErrorHandler(ignore_x_error);
  if (!name.empty())
    display_ = XOpenDisplay(name.c_str());
  else if (have_display())
    display_ = XOpenDisplay(nullptr);
}

PrivateXServer::PrivateXServer(const std::string& geometry) {
  auto program = find_program("Xvfb");
  if (!program) return;
  // -displayfd: the server picks a free display and writes its number.
  server_ = std::make_unique<Child>(
      std::vector<std::string>{*program, "-displayfd", "1", "-screen", "0", geometry, "-nolisten", "tcp"},
      environment_with({}));
  auto number = server_->wait_line("", 20s);
  if (number && !number->empty()) name_ = ":" + *number;
}

XDisplay::~XDisplay() {
  if (display_) XCloseDisplay(dpy(display_));
}

XScreen XDisplay::screen() {
  if (!display_) return {};
  Display* d = dpy(display_);
  return {DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
}

bool XDisplay::window_manager_running() {
  if (!display_) return false;
  Display* d = dpy(display_);
  XSync(d, False);
  return cardinal(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK").has_value();
}

std::optional<XWindow> XDisplay::window(unsigned long id) {
  if (!display_) return std::nullopt;
  Display* d = dpy(display_);
  XSync(d, False);
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, id, &attrs)) return std::nullopt;
  XWindow w;
  w.id = id;
  w.width = unsigned(attrs.width);
  w.height = unsigned(attrs.height);
  w.viewable = attrs.map_state == IsViewable;
  Window child;
  XTranslateCoordinates(d, id, DefaultRootWindow(d), 0, 0, &w.x, &w.y, &child);
  w.title = title_of(d, id);
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(d, id, &hints, &supplied)) {
    if (hints.flags & PMinSize) w.min_size = std::pair{hints.min_width, hints.min_height};
    if (hints.flags & PMaxSize) w.max_size = std::pair{hints.max_width, hints.max_height};
  }
  int format = 0;
  unsigned long count = 0;
  if (auto bytes = property(d, id, "_MOTIF_WM_HINTS", AnyPropertyType, &format, &count);
      bytes && format == 32 && count >= 2) {
    const long* v = reinterpret_cast<const long*>(bytes->data());
    if (v[0] & 1) w.motif_functions = v[1];   // MWM_HINTS_FUNCTIONS
  }
  w.has_icon = property(d, id, "_NET_WM_ICON", AnyPropertyType, &format, &count).has_value();
  w.wm_state = cardinal(d, id, "WM_STATE");
  return w;
}

bool XDisplay::has_focus(unsigned long id) {
  if (!display_) return false;
  Display* d = dpy(display_);
  XSync(d, False);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  const Window root = DefaultRootWindow(d);
  for (Window w = focus; w != None && w != PointerRoot && w != root;) {
    if (w == id) return true;
    Window r = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &r, &parent, &children, &n)) return false;
    if (children) XFree(children);
    w = parent;
  }
  return false;
}

std::vector<XWindow> XDisplay::windows_of(int pid) {
  std::vector<XWindow> out;
  if (!display_) return out;
  Display* d = dpy(display_);
  XSync(d, False);
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return out;
  for (unsigned i = 0; i < n; ++i) {
    // Without a window manager the top-level windows are the root's children;
    // with one, the client window sits one level below its frame.
    std::vector<Window> candidates{children[i]};
    Window r2, p2, *grand = nullptr;
    unsigned m = 0;
    if (XQueryTree(d, children[i], &r2, &p2, &grand, &m)) {
      for (unsigned j = 0; j < m; ++j) candidates.push_back(grand[j]);
      if (grand) XFree(grand);
    }
    for (Window c : candidates) {
      if (cardinal(d, c, "_NET_WM_PID") != pid) continue;
      auto info = window(c);
      if (info && !info->title.empty()) out.push_back(*info);
    }
  }
  if (children) XFree(children);
  return out;
}

std::optional<XWindow> XDisplay::wait_window_of(int pid, std::chrono::milliseconds timeout) {
  std::optional<XWindow> found;
  eventually(
      [&] {
        for (auto& w : windows_of(pid))
          if (w.viewable) {
            found = w;
            return true;
          }
        return false;
      },
      timeout);
  return found;
}

}  // namespace gui
