// A window to share for the receiver-quality benchmark (bench/receiver-quality): 1280x720,
// undecorated, kept above other windows, titled as asked, in one of two kinds:
//   text   a still page of code-like lines in the X server's built-in 6x13 "fixed" font, the same
//          on every run; its layout is printed so the receiver's picture can be read back
//   anim   a colourful picture panning diagonally, every pixel changing 60 times a second,
//          with the wall clock (ms modulo 2^24) as blocks of 40 px in its top row as
//          bench/animated_screen draws it
//   quality_window text|anim X Y TITLE
// Prints {"ready":XID,...} once mapped and drawn ("text" adds its lines and cell), then reads
// commands from stdin, one a line:
//   grab FILE   writes what the window shows now as a binary PGM of luma (BT.601), answers "grabbed"
// Ends at end of input.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Puts up a window with known content, so that a picture received elsewhere can be compared with
// what was really shown. main creates the window, waits until it is mapped and then follows one of
// two branches. The text branch builds fixed lines with make_lines, draws them and describes them
// on stdout, then repaints on exposure. The animated branch uploads make_scene's picture once and
// lets the X server copy a moving part of it, with draw_code on top. Both call serve_input on
// every round, which answers grab commands and ends the program when stdin closes.
constexpr int width = 1280;
constexpr int height = 720;
constexpr int block = 40;
// With the two guard blocks the row has 26 blocks, 1040 px, which fits the window's width.
constexpr int code_bits = 24;
constexpr long frame_ns = 16'666'667;
// Lines of the "fixed" font are 13 px; editors leave a little air between them.
constexpr int line_pitch = 15;
// The space to the left holds the line numbers on a grey strip.
constexpr int text_left = 48;
constexpr int text_top = 4;

Display* dpy = nullptr;

// Xlib's default handler ends the program on an X error. With this one a refused XGetImage returns
// null instead, and grab can report the failure.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

std::uint64_t wall_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

// A fixed-seed generator, so every run and machine gets the same content. The arithmetic wraps at
// 2^32, and the low eight bits are dropped because they repeat quickly in such a generator. below
// needs n above 0.
struct Rng {
  std::uint32_t seed;
  std::uint32_t next() {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  }
  std::uint32_t below(std::uint32_t n) { return next() % n; }
};

// Code-like lines: indentation, keywords, names, literals and comments, deterministic.
struct Token {
  std::string text;
  unsigned long colour;
};
using Line = std::vector<Token>;

// Builds count lines of coloured tokens. The page depends on the exact sequence of random draws,
// so adding, removing or reordering one changes everything after it. columns must be above 60 for
// the statement length below.
std::vector<Line> make_lines(int count, int columns) {
  static const char* keywords[] = {"if", "for", "return", "const", "auto", "while", "else", "struct", "static", "void"};
  static const char* names[] = {"frame",  "width",   "height", "offset", "buffer", "count", "queue",   "stride",
                                "source", "target",  "result", "index",  "value",  "delay", "picture", "encoder",
                                "track",  "session", "bytes",  "limit",  "rate",   "sink",  "window",  "size_t"};
  static const char* marks[] = {" = ", " + ", " * ", " - ", " < ", " >= ", " == ", ", ",
                                "(",   ")",   "[",   "]",   ";",   "->",   "."};
  Rng rng{20261216};
  std::vector<Line> lines;
  int depth = 0;
  for (int i = 0; i < count; ++i) {
    Line line;
    int used = 0;
    auto put = [&](std::string s, unsigned long c) {
      // The size has to be read before s is moved into the token.
      used += static_cast<int>(s.size());
      line.push_back({std::move(s), c});
    };
    // Of ten equally likely values, 0 gives a blank line, 1 a comment and the rest a statement.
    const std::uint32_t kind = rng.below(10);
    if (kind == 0) {
      lines.push_back(line);  // blank line
      depth = static_cast<int>(rng.below(3));
      continue;
    }
    put(std::string(static_cast<std::size_t>(2 * depth), ' '), 0x202020);
    if (kind == 1) {
      put("// ", 0x5f7f5f);
      const int target = 30 + static_cast<int>(rng.below(90));
      while (used < target) put(std::string(names[rng.below(24)]) + ' ', 0x5f7f5f);
    } else {
      // With 205 columns the target is 24 to 168. The last token may run past it, but the longest
      // is 17 characters, so a line with its semicolon ends by column 185 and is not cut off.
      const int target = 24 + static_cast<int>(rng.below(static_cast<std::uint32_t>(columns - 60)));
      // Operands and operators in turn, as in a statement.
      for (bool operand = true; used < target; operand = !operand) {
        // Drawn on operator turns too, where it goes unused; skipping it there would alter the
        // page. For operands 0 is a keyword, 1 a string, 2 a number, and 3 to 5 a name.
        const std::uint32_t t = rng.below(6);
        if (!operand)
          put(marks[rng.below(15)], 0x202020);
        else if (t == 0)
          put(std::string(keywords[rng.below(10)]) + ' ', 0x0000a0);
        else if (t == 1)
          put('"' + std::string(names[rng.below(24)]) + ' ' + names[rng.below(24)] + '"', 0xa01010);
        else if (t == 2)
          put(std::to_string(rng.below(100000)), 0x906000);
        else
          put(names[rng.below(24)], 0x202020);
      }
      put(";", 0x202020);
    }
    depth = static_cast<int>(rng.below(5));
    lines.push_back(line);
  }
  return lines;
}

// Escapes only quotes and backslashes, which is enough because the generated lines hold no control
// characters.
std::string json_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Repaints the whole page, so it serves both the first drawing and every exposure. Colours are
// passed as raw pixel values, which assumes a visual with 8 bits each of red, green and blue, red
// highest.
void draw_text_page(Window win, GC gc, XFontStruct* font, const std::vector<Line>& lines) {
  XSetForeground(dpy, gc, 0xffffff);
  XFillRectangle(dpy, win, gc, 0, 0, width, height);
  XSetForeground(dpy, gc, 0xf0f0f0);
  XFillRectangle(dpy, win, gc, 0, 0, text_left - 6, height);
  XSetFont(dpy, gc, font->fid);
  const int cell = font->max_bounds.width;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // XDrawString places text by its baseline, so the ascent is added to the top of the row.
    const int base = text_top + static_cast<int>(i) * line_pitch + font->ascent;
    const std::string number = std::to_string(i + 1);
    XSetForeground(dpy, gc, 0x808080);
    // Numbers are right-aligned to end at x 36: with a 6 px cell, "7" starts at 30 and "12" at 24.
    XDrawString(dpy, win, gc, text_left - 12 - cell * static_cast<int>(number.size()), base, number.c_str(),
                static_cast<int>(number.size()));
    int x = text_left;
    for (const Token& t : lines[i]) {
      XSetForeground(dpy, gc, t.colour);
      XDrawString(dpy, win, gc, x, base, t.text.c_str(), static_cast<int>(t.text.size()));
      // Advancing by whole cells keeps every character on the grid that main reports, whatever the
      // token borders.
      x += cell * static_cast<int>(t.text.size());
    }
  }
}

// Smooth colour fields with shapes, periodic in both directions so a pan can wrap.
std::vector<std::uint32_t> make_scene() {
  // Twice the window in each direction, so a window-sized view fits at any pan offset. Only the
  // top-left quarter is painted at first.
  std::vector<std::uint32_t> px(static_cast<std::size_t>(width) * height * 4);
  const int w2 = width * 2;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The ranges are 128 to 227 for red, 60 to 209 for green and 81 to 200 for blue, so no
      // channel spills into its neighbour when they are packed.
      const auto r = static_cast<std::uint32_t>(128 + 100 * ((x * 3 + y) % width) / width);
      const auto g = static_cast<std::uint32_t>(60 + 150 * ((y * 2) % height) / height);
      const auto b = static_cast<std::uint32_t>(200 - 120 * ((x + y * 2) % (2 * height)) / (2 * height));
      px[static_cast<std::size_t>(y) * w2 + x] = (r << 16) | (g << 8) | b;
    }
  }
  Rng rng{4242};
  for (int shape = 0; shape < 70; ++shape) {
    const int cx = static_cast<int>(rng.below(width));
    const int cy = static_cast<int>(rng.below(height));
    const int rad = 20 + static_cast<int>(rng.below(90));
    const std::uint32_t c = rng.next() & 0xffffffu;
    const bool disc = shape % 2 == 0;
    for (int dy = -rad; dy <= rad; ++dy)
      for (int dx = -rad; dx <= rad; ++dx) {
        if (disc && dx * dx + dy * dy > rad * rad) continue;
        // A shape that crosses an edge goes on at the opposite one, so the tiles join without
        // cutting it. Adding width first keeps the remainder from going negative: centre 10 with
        // dx -30 gives 1260.
        const int x = (cx + dx + width) % width;
        const int y = (cy + dy + height) % height;
        px[static_cast<std::size_t>(y) * w2 + x] = c;
      }
  }
  // Tile the first quarter into the other three.
  for (int y = 0; y < height * 2; ++y)
    for (int x = 0; x < w2; ++x)
      px[static_cast<std::size_t>(y) * w2 + x] = px[static_cast<std::size_t>(y % height) * w2 + x % width];
  // The tiling can work in place because the first quarter is only copied onto itself, so its
  // pixels are intact whenever another quarter reads them.
  return px;
}

// Block 0 is white and block 1 black, so a reader can find the row and its two levels. Block 2
// holds bit 23 and block 25 bit 0: for code 5, blocks 23 and 25 are white and the other bit blocks
// black.
void draw_code(Window win, GC gc, int screen) {
  const std::uint64_t code = wall_ms() & ((1u << code_bits) - 1);
  for (int i = 0; i < code_bits + 2; ++i) {
    bool white = i == 0;
    if (i >= 2) white = ((code >> (code_bits - 1 - (i - 2))) & 1u) != 0;
    XSetForeground(dpy, gc, white ? WhitePixel(dpy, screen) : BlackPixel(dpy, screen));
    XFillRectangle(dpy, win, gc, i * block, 0, block, block);
  }
}

bool grab(Window win, const char* path) {
  // The request covers the full window size; it is refused if part of the window lies off the
  // screen, and the answer is then "grab failed".
  XImage* img = XGetImage(dpy, win, 0, 0, width, height, AllPlanes, ZPixmap);
  if (!img) return false;
  std::vector<std::uint8_t> luma(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      const double v = 0.299 * double((p >> 16) & 0xff) + 0.587 * double((p >> 8) & 0xff) + 0.114 * double(p & 0xff);
      // Adding 0.5 rounds to the nearest value; the weights sum to 1, so white stays at 255.
      luma[static_cast<std::size_t>(y) * width + x] = static_cast<std::uint8_t>(v + 0.5);
    }
  XDestroyImage(img);
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  std::fprintf(f, "P5\n%d %d\n255\n", width, height);
  const bool ok = std::fwrite(luma.data(), 1, luma.size(), f) == luma.size();
  // Buffered data may fail to reach the file until it is closed, so the result of fclose counts
  // too. It stands first so the file is closed even after a short write.
  return std::fclose(f) == 0 && ok;
}

// Serves one stdin line if one is waiting; false at end of input.
bool serve_input(Window win, bool wait_ms_16) {
  pollfd p{0, POLLIN, 0};
  // The text page can afford to wait 16 ms here, while the animation passes false so its frame
  // timing is not held up. A timeout or an interrupted wait means no input yet, not the end.
  if (poll(&p, 1, wait_ms_16 ? 16 : 0) <= 0) return true;
  // Kept between calls, because a read may end in the middle of a command. "gra" waits here until
  // "b FILE" and its newline arrive. A read may also bring several commands, and each complete one
  // is answered in turn.
  static std::string pending;
  char buf[512];
  const ssize_t n = read(0, buf, sizeof buf);
  if (n <= 0) return false;
  pending.append(buf, static_cast<std::size_t>(n));
  std::size_t nl;
  while ((nl = pending.find('\n')) != std::string::npos) {
    const std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    if (line.rfind("grab ", 0) == 0) {
      XSync(dpy, False);
      std::printf("%s\n", grab(win, line.c_str() + 5) ? "grabbed" : "grab failed");
    } else {
      std::printf("unknown command\n");
    }
    // The asking program waits for this answer, and output to a pipe would otherwise sit in the
    // buffer.
    std::fflush(stdout);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::strcmp(argv[1], "text") != 0 && std::strcmp(argv[1], "anim") != 0)) {
    std::fputs("usage: quality_window text|anim X Y TITLE\n", stderr);
    return 2;
  }
  const bool animated = std::strcmp(argv[1], "anim") == 0;
  const int at_x = std::atoi(argv[2]);
  const int at_y = std::atoi(argv[3]);
  dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fputs("quality_window: no display\n", stderr);
    return 1;
  }
  // Installed before any window request, so no later X error can end the run.
  XSetErrorHandler(ignore_errors);
  const int screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, screen);
  XSetWindowAttributes attrs{};
  attrs.background_pixel = WhitePixel(dpy, screen);
  // StructureNotifyMask delivers the MapNotify awaited below, and ExposureMask the repaint events
  // of the text page.
  attrs.event_mask = ExposureMask | StructureNotifyMask;
  const Window win = XCreateWindow(dpy, root, at_x, at_y, width, height, 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWBackPixel | CWEventMask, &attrs);
  XStoreName(dpy, win, argv[4]);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  // Set besides the older name property, so titles outside Latin-1 are also read correctly.
  XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(argv[4]), static_cast<int>(std::strlen(argv[4])));
  XSizeHints hints{};
  hints.flags = USPosition | PPosition | PMinSize | PMaxSize;
  hints.x = at_x;
  hints.y = at_y;
  // Equal minimum and maximum ask the window manager to keep the size fixed, which drawing and
  // grab both rely on.
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  XSetWMNormalHints(dpy, win, &hints);
  // No frame: both captures then see exactly the 1280x720 client area.
  const long motif[5] = {2, 0, 0, 0, 0};
  const Atom motif_atom = XInternAtom(dpy, "_MOTIF_WM_HINTS", False);
  // Format 32 takes an array of C long, even where long has 64 bits, so the element type matters
  // here.
  XChangeProperty(dpy, win, motif_atom, motif_atom, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(motif),
                  5);
  const Atom above = XInternAtom(dpy, "_NET_WM_STATE_ABOVE", False);
  // Written before mapping, when window managers read the initial state from this property;
  // afterwards a change would need a message to the root window.
  XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&above), 1);
  XMapRaised(dpy, win);
  // Anything drawn before the window is mapped would be lost.
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == MapNotify) break;
  }
  // A window manager may have placed the new window elsewhere, so the position is requested again.
  XMoveWindow(dpy, win, at_x, at_y);
  // The pointer stays out of the picture.
  XWarpPointer(dpy, None, root, 0, 0, 0, 0, at_x + width + 4, at_y + height + 4);
  GC gc = XCreateGC(dpy, win, 0, nullptr);

  if (!animated) {
    XFontStruct* font = XLoadQueryFont(dpy, "fixed");
    if (!font) {
      std::fputs("quality_window: no \"fixed\" font\n", stderr);
      return 1;
    }
    const int cell = font->max_bounds.width;
    // With these sizes 47 rows fit: (720 - 4) / 15, rounded down.
    const int rows = (height - text_top) / line_pitch;
    const auto lines = make_lines(rows, (width - text_left) / cell);
    draw_text_page(win, gc, font, lines);
    XSync(dpy, False);
    // The line gives a reader all it needs to find a character: with cell [6,15] and origin
    // [48,4], column 10 of line index 2 starts at x 108, y 34.
    std::string out = "{\"ready\":" + std::to_string(win) + ",\"cell\":[" + std::to_string(cell) + "," +
                      std::to_string(line_pitch) + "],\"origin\":[" + std::to_string(text_left) + "," +
                      std::to_string(text_top) + "],\"lines\":[";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string text;
      // The indentation is a token as well, so positions in this string are columns on the page.
      for (const Token& t : lines[i]) text += t.text;
      out += (i ? ",\"" : "\"") + json_escape(text) + "\"";
    }
    out += "]}";
    std::printf("%s\n", out.c_str());
    std::fflush(stdout);
    for (;;) {
      while (XPending(dpy)) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        // One exposure can arrive as several events; count reaches 0 at the last, so the page is
        // repainted once.
        if (ev.type == Expose && ev.xexpose.count == 0) draw_text_page(win, gc, font, lines);
      }
      // The wait below is on stdin and does not send Xlib's queued requests, so a repaint could
      // otherwise stay unsent.
      XFlush(dpy);
      if (!serve_input(win, true)) return 0;
    }
  }

  auto scene = make_scene();
  const Pixmap pix = XCreatePixmap(dpy, win, width * 2, height * 2, static_cast<unsigned>(DefaultDepth(dpy, screen)));
  XImage* img = XCreateImage(dpy, DefaultVisual(dpy, screen), static_cast<unsigned>(DefaultDepth(dpy, screen)), ZPixmap,
                             0, reinterpret_cast<char*>(scene.data()), width * 2, height * 2, 32, 0);
  // From here on the picture lives in the server, and each frame costs one copy request instead of
  // a transfer of the pixels.
  XPutImage(dpy, pix, gc, img, 0, 0, 0, 0, width * 2, height * 2);
  img->data = nullptr;  // owned by the vector
  XDestroyImage(img);
  XSync(dpy, False);
  std::printf("{\"ready\":%lu}\n", win);
  std::fflush(stdout);
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (unsigned frame = 0;; ++frame) {
    // Each frame's XCopyArea brings back an event with this GC, so the queue would grow without
    // end if it were not emptied. Exposures need no answer, as the next frame covers the whole
    // window.
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
    }
    // ox stays within 1275 and oy within 717, so the view ends inside the 2560x1440 scene. The
    // tiles repeat at 1280 and 720, so the jump back to 0 continues the pan without a seam.
    const int ox = static_cast<int>((frame * 5) % width);
    const int oy = static_cast<int>((frame * 3) % height);
    XCopyArea(dpy, pix, win, gc, ox, oy, width, height, 0, 0);
    draw_code(win, gc, screen);
    // Waits for the server to finish the frame, so requests do not pile up faster than they are
    // drawn.
    XSync(dpy, False);
    if (!serve_input(win, false)) return 0;
    // Deadlines are absolute, so the time spent drawing does not add up to drift. The carry keeps
    // the nanoseconds valid: 990000000 plus a frame becomes 6666667 in the next second.
    next.tv_nsec += frame_ns;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}
