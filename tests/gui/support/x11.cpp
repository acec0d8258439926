// X11 facts of the windows under test, read with Xlib.
#include "support/gui.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unordered_set>

namespace gui {

namespace {

// Reads facts about windows from an X server and examines or saves their pixels. The XDisplay
// methods share one connection, opened by the constructor and closed by the destructor, and give
// an empty result when there is none. windows_of finds a process's windows and describes them
// through window, and wait_window_of repeats that until one is viewable. picture copies the pixels
// out, so a Picture needs no connection afterwards. PrivateXServer starts an Xvfb of its own and
// records the display name to connect to.
Display* dpy(void* d) { return static_cast<Display*>(d); }

// Copies the property into a vector so that callers need not free Xlib's buffer. format and count
// are meaningful only when bytes are returned.
std::optional<std::vector<unsigned char>> property(Display* d, Window w, const char* name, Atom type, int* format,
                                                   unsigned long* count) {
  // True means "do not create": if the atom does not exist, no window can carry the property.
  Atom atom = XInternAtom(d, name, True);
  if (atom == None) return std::nullopt;
  Atom actual = None;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so at most 4 MiB are read. Success with actual None means that
  // the window lacks the property.
  if (XGetWindowProperty(d, w, atom, 0, 1 << 20, False, type, &actual, format, &items, &after, &data) != Success ||
      actual == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  // Xlib hands out format 32 items as C longs, whatever their size: with 8-byte longs, 3 items
  // take 24 bytes, not 12.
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
  // Checked before the cast below, since only format 32 data is an array of longs.
  if (!bytes || format != 32 || count < 1) return std::nullopt;
  return reinterpret_cast<const long*>(bytes->data())[0];
}

std::string title_of(Display* d, Window w) {
  int format = 0;
  unsigned long count = 0;
  // Created if absent, because None equals AnyPropertyType and would lift the type filter.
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
  // The handler holds for the whole process, not for one display. Failed requests then show as
  // zero or empty results, which the readers test.
  XSetErrorHandler(ignore_x_error);
  if (!name.empty())
    display_ = XOpenDisplay(name.c_str());
  else if (have_display())
    display_ = XOpenDisplay(nullptr);
}

// name_ stays empty if Xvfb is not found or prints no number in 20 seconds. A printed 99 gives
// ":99".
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
  // Waits until the server has handled all earlier requests; False keeps the queued events.
  XSync(d, False);
  // A window manager that follows EWMH sets this property on the root window.
  return cardinal(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK").has_value();
}

std::optional<XWindow> XDisplay::window(unsigned long id) {
  if (!display_) return std::nullopt;
  Display* d = dpy(display_);
  XSync(d, False);
  XWindowAttributes attrs;
  // Zero means that the window is gone, which is an ordinary outcome here.
  if (!XGetWindowAttributes(d, id, &attrs)) return std::nullopt;
  XWindow w;
  w.id = id;
  w.width = unsigned(attrs.width);
  w.height = unsigned(attrs.height);
  w.viewable = attrs.map_state == IsViewable;
  Window child;
  // The attributes' position is relative to the parent, often a window manager's frame.
  // Translating the window's origin gives root coordinates: a borderless client at 5,20 in a frame
  // whose origin is 100,50 is at 105,70.
  XTranslateCoordinates(d, id, DefaultRootWindow(d), 0, 0, &w.x, &w.y, &child);
  w.title = title_of(d, id);
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(d, id, &hints, &supplied)) {
    // Only flagged fields were set by the client, so an unflagged limit stays unset instead of
    // reading as 0.
    if (hints.flags & PMinSize) w.min_size = std::pair{hints.min_width, hints.min_height};
    if (hints.flags & PMaxSize) w.max_size = std::pair{hints.max_width, hints.max_height};
  }
  int format = 0;
  unsigned long count = 0;
  if (auto bytes = property(d, id, "_MOTIF_WM_HINTS", AnyPropertyType, &format, &count);
      bytes && format == 32 && count >= 2) {
    const long* v = reinterpret_cast<const long*>(bytes->data());
    // The first long holds flags and the second the functions, which count only if bit 0 is set;
    // hence the count of at least 2 above.
    if (v[0] & 1) w.motif_functions = v[1];   // MWM_HINTS_FUNCTIONS
  }
  w.has_icon = property(d, id, "_NET_WM_ICON", AnyPropertyType, &format, &count).has_value();
  w.wm_state = cardinal(d, id, "WM_STATE");
  return w;
}

// Focus often rests on a descendant, so this climbs from the focused window towards the root and
// succeeds if it meets id on the way.
bool XDisplay::has_focus(unsigned long id) {
  if (!display_) return false;
  Display* d = dpy(display_);
  XSync(d, False);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  const Window root = DefaultRootWindow(d);
  // None and PointerRoot are special values, not windows, and cannot be queried for a parent.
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

std::optional<Picture> XDisplay::picture(unsigned long id) {
  if (!display_) return std::nullopt;
  Display* d = dpy(display_);
  XSync(d, False);
  XWindowAttributes attrs;
  // XGetImage fails on a window that is not viewable, so that is ruled out first.
  if (!XGetWindowAttributes(d, id, &attrs) || attrs.map_state != IsViewable) return std::nullopt;
  XImage* image = XGetImage(d, id, 0, 0, unsigned(attrs.width), unsigned(attrs.height), AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  // Scales one colour channel to 0..255 by its mask. For mask 0xf800 shift is 11 and top is 31, so
  // a field of 31 gives 255 and 16 gives 131.
  auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint32_t {
    // A zero mask has no set bit, and the search below would never end.
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    const unsigned long top = mask >> shift;
    return std::uint32_t(((pixel >> shift) & top) * 255 / top);
  };
  Picture out;
  out.width = attrs.width;
  out.height = attrs.height;
  out.pixels.reserve(std::size_t(out.width) * std::size_t(out.height));
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      // Packed as 0xRRGGBB, the form that share_of and bounds_of compare with.
      out.pixels.push_back(channel(p, image->red_mask) << 16 | channel(p, image->green_mask) << 8 |
                           channel(p, image->blue_mask));
    }
  XDestroyImage(image);
  return out;
}

double Picture::share_of(std::uint32_t rgb) const {
  if (pixels.empty()) return 0;
  std::size_t n = 0;
  for (auto p : pixels) n += p == rgb;
  return double(n) / double(pixels.size());
}

std::size_t Picture::colours() const { return std::unordered_set<std::uint32_t>(pixels.begin(), pixels.end()).size(); }

// Returns left, top, width and height of the smallest box around all pixels of exactly this
// colour, or nothing if there are none.
std::optional<std::array<int, 4>> Picture::bounds_of(std::uint32_t rgb) const {
  // The start values lie outside the picture, so the first match replaces all four, and right
  // stays -1 without a match.
  int left = width, top = height, right = -1, bottom = -1;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (at(x, y) == rgb) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
  if (right < 0) return std::nullopt;
  // Both edges are inclusive, hence the + 1: matches from x 3 to 7 give a width of 5.
  return std::array<int, 4>{left, top, right - left + 1, bottom - top + 1};
}

void keep_picture(const Picture& picture, const std::string& name) {
  const char* folder = std::getenv("LAUNCHER_ARTIFACTS");
  if (!folder || !*folder || picture.pixels.empty()) return;
  // PNG: 8-bit RGB, each row after filter byte 0, one zlib stream.
  std::vector<unsigned char> rows;
  // Three bytes a pixel and one filter byte a row: 100 by 10 pixels need 3010 bytes.
  rows.reserve(std::size_t(picture.height) * (std::size_t(picture.width) * 3 + 1));
  for (int y = 0; y < picture.height; ++y) {
    rows.push_back(0);
    for (int x = 0; x < picture.width; ++x) {
      const auto p = picture.at(x, y);
      rows.insert(rows.end(), {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                               static_cast<unsigned char>(p)});
    }
  }
  // The worst-case size goes in; compress2 overwrites it with the real one, to which the buffer is
  // then cut.
  uLongf packed_size = compressBound(uLong(rows.size()));
  std::vector<unsigned char> packed(packed_size);
  if (compress2(packed.data(), &packed_size, rows.data(), uLong(rows.size()), 6) != Z_OK) return;
  packed.resize(packed_size);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  // PNG stores its integers with the highest byte first: 100 becomes 00 00 00 64.
  auto be32 = [](std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
  };
  // The length counts the data alone, while the CRC covers type and data. An empty IEND thus has
  // length 0 but a CRC over its four letters.
  auto chunk = [&](const char* type, const std::string& data) {
    be32(png, std::uint32_t(data.size()));
    std::string body = std::string(type, 4) + data;
    png += body;
    be32(png, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
  };
  std::string header;
  be32(header, std::uint32_t(picture.width));
  be32(header, std::uint32_t(picture.height));
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  header += std::string("\x08\x02\x00\x00\x00", 5);   // 8 bits, RGB, deflate, no filter choice, no interlace
  chunk("IHDR", header);
  chunk("IDAT", std::string(packed.begin(), packed.end()));
  chunk("IEND", {});
  std::filesystem::create_directories(folder);
  std::ofstream out(std::filesystem::path(folder) / name, std::ios::binary);
  out.write(png.data(), std::streamsize(png.size()));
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
      // A window without a readable _NET_WM_PID gives an empty optional, which equals no pid and
      // is skipped.
      if (cardinal(d, c, "_NET_WM_PID") != pid) continue;
      auto info = window(c);
      // The window may have vanished since it was listed, and untitled windows are left out.
      if (info && !info->title.empty()) out.push_back(*info);
    }
  }
  if (children) XFree(children);
  return out;
}

// Returns the first viewable window in listing order, or nothing once the timeout has passed.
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
