// A 1080p monitor share through the real capture host, on the display kit:
//   scripts/display-kit run -- build/capture_bench
// A window over monitor 1 changes colour 60 times a second; each colour is a code, so
// every received picture is matched to the change it shows. Reported: pictures per
// second, host CPU per picture and in cores, and the latency from the change (the
// drawing request answered by the server) to the picture's last byte received.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <jpeglib.h>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Measures a capture host from outside, by painting a known colour sequence and recognising it in
// the JPEGs that come back. The benchmark starts the host as a child process, connects to its
// WebSocket and requests monitor 1. A painter thread then fills the window with codes built by
// level and notes each time in drawn, while the main thread reads frames, decodes the centre pixel
// back to a code and looks up when it was painted. A mutex guards drawn, the painter is joined
// before its window is destroyed, and the host's CPU time is read before the process is reaped.
std::uint8_t level(int code, int shift) { return static_cast<std::uint8_t>(((code >> shift) & 3) * 80); }

// The centre pixel of a JPEG, decoded at an eighth of its size.
bool centre_colour(const std::string& jpeg, std::uint8_t rgb[3]) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  // libjpeg's default handler ends the process, and a handler must not return; the throw turns a
  // broken picture into a false result.
  jerr.error_exit = [](j_common_ptr) { throw 1; };
  try {
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.scale_num = 1;
    // At this scale each output pixel stands for one 8x8 block, which is cheap to decode and
    // averages out compression noise. A 1920x1080 picture becomes 240x135.
    cinfo.scale_denom = 8;
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    std::vector<unsigned char> row(cinfo.output_width * 3);
    // Every scanline overwrites the same row, so the middle one is left at the end: for 135 rows
    // the loop reads rows 0 to 67.
    while (cinfo.output_scanline <= cinfo.output_height / 2) {
      unsigned char* p = row.data();
      jpeg_read_scanlines(&cinfo, &p, 1);
    }
    std::memcpy(rgb, row.data() + (cinfo.output_width / 2) * 3, 3);
    // The lower half was never read, so the decompression is aborted; finishing it would raise an
    // error.
    jpeg_abort_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
  } catch (int) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
}

// A stream socket may hand over fewer bytes than asked, hence the loop. An error and the end of
// the stream both give false.
bool read_exact(int fd, char* out, std::size_t n) {
  while (n) {
    const ssize_t r = read(fd, out, n);
    if (r <= 0) return false;
    out += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// User plus system time of a process, in seconds. The pid must still have its /proc entry, which a
// child keeps until it is waited for. With 100 ticks a second, utime 250 and stime 50 give 3.0.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The program name in field 2 may itself hold spaces or parentheses, so counting starts after
  // the last ')', at field 3.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> field;
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Opens the connection, upgrades it to a WebSocket and sends the start request. Returns -1 while
// nothing listens on the port, so the caller can try again.
int connect_share() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(18772);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  const std::string head =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:18772\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Origin: http://127.0.0.1:8080\r\n\r\n";
  (void)!write(fd, head.data(), head.size());
  // The header is read a byte at a time, so that no bytes of a frame following the blank line are
  // swallowed.
  std::string response;
  char c;
  while (response.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) response.push_back(c);
  const std::string request = R"({"op":"start","kind":"monitor","id":"1"})";
  // A final text frame with the mask bit set, as clients must send. The length fits the second
  // byte only up to 125; this request has 40 bytes, giving 0xA8.
  std::string frame = {static_cast<char>(0x81), static_cast<char>(0x80 | request.size()), 0, 0, 0, 0};
  frame += request;  // mask of zeros leaves the payload as it is
  (void)!write(fd, frame.data(), frame.size());
  return fd;
}

// Reads one server frame; false at the end of the connection.
bool read_frame(int fd, int& opcode, std::string& payload) {
  unsigned char h[2];
  if (!read_exact(fd, reinterpret_cast<char*>(h), 2)) return false;
  std::uint64_t len = h[1] & 0x7F;
  // Lengths 126 and 127 announce a 2 or 8 byte length, most significant byte first: C3 50 means
  // 50000. Server frames are unmasked, so the payload follows directly.
  const int ext = len == 126 ? 2 : len == 127 ? 8 : 0;
  unsigned char b[8];
  if (ext && !read_exact(fd, reinterpret_cast<char*>(b), static_cast<std::size_t>(ext))) return false;
  if (ext) {
    len = 0;
    for (int i = 0; i < ext; ++i) len = (len << 8) | b[i];
  }
  opcode = h[0] & 0x0F;
  payload.resize(len);
  return len == 0 || read_exact(fd, payload.data(), len);
}

void BM_MonitorShare1080p(benchmark::State& state) {
  // The process id keeps runs apart; the host is copied here beside a configuration of its own,
  // and the directory is deleted at the end.
  const fs::path dir = fs::temp_directory_path() / ("talvoro-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path self = fs::read_symlink("/proc/self/exe");
  fs::copy_file(self.parent_path() / "talvoro-tela-host", dir / "talvoro-tela-host",
                fs::copy_options::overwrite_existing);
  std::ofstream(dir / "talvoro.json")
      << R"({"server_url":"http://127.0.0.1:8080/","start_mode":"off","audio_device":""})";
  const pid_t host = fork();
  if (host == 0) {
    const std::string exe = (dir / "talvoro-tela-host").string();
    freopen("/dev/null", "w", stdout);
    execl(exe.c_str(), exe.c_str(), nullptr);
    // Reached only if execl failed. _exit leaves without running the parent's exit handlers or
    // flushing its copied output buffers.
    _exit(127);
  }

  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    state.SkipWithError("no display");
    kill(host, SIGTERM);
    waitpid(host, nullptr, 0);
    return;
  }
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  const Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect, &attrs);
  XMapRaised(dpy, win);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  // The pointer over the shared monitor, away from the centre pixel that codes the
  // change: hosts that draw it pay for that in every picture.
  XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, 200, 200);
  XSync(dpy, False);

  int fd = -1;
  // The host needs time to start listening, so the connection is tried up to 200 times, 25 ms
  // apart. If it never succeeds, fd stays -1, the first reads fail and the rates come out as 0.
  for (int i = 0; i < 200 && fd < 0; ++i) {
    fd = connect_share();
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::mutex mutex;
  std::map<int, std::vector<Clock::time_point>> drawn;  // code -> times drawn
  std::atomic<bool> drawing{true};
  std::vector<double> latencies;
  int pictures = 0;
  const double seconds = 6.0;
  double cpu = 0;
  double elapsed = 0;

  for (auto _ : state) {
    std::thread painter([&] {
      // The thread has its own connection, since Xlib connections are not shared between threads
      // without extra setup. Window ids are valid across the server, so it can still draw into
      // win.
      Display* d = XOpenDisplay(nullptr);
      GC g = XCreateGC(d, win, 0, nullptr);
      auto next = Clock::now();
      for (int k = 1; drawing.load(); ++k) {
        // The six bits make three levels of 0, 80, 160 or 240. Code 27 (binary 011011) is painted
        // as red 240, green 160, blue 80. A code returns after 64 changes, about 1.07 s, so
        // latencies must stay below that to be matched correctly.
        const int code = k % 64;
        XSetForeground(d, g,
                       (static_cast<unsigned long>(level(code, 0)) << 16) |
                           (static_cast<unsigned long>(level(code, 2)) << 8) | level(code, 4));
        XFillRectangle(d, win, g, 0, 0, 1920, 1080);
        XSync(d, False);
        {
          std::lock_guard lock(mutex);
          drawn[code].push_back(Clock::now());
        }
        // Advancing a fixed schedule keeps the rate at 60 a second, however long the drawing took.
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
      }
      XFreeGC(d, g);
      XCloseDisplay(d);
    });
    int opcode = 0;
    std::string payload;
    read_frame(fd, opcode, payload);  // the start reply
    const auto warm = Clock::now() + std::chrono::seconds(1);
    Clock::time_point begin{};
    double cpu_begin = 0;
    for (;;) {
      if (!read_frame(fd, opcode, payload)) break;
      // Taken before decoding, so the benchmark's own JPEG work stays out of the latency.
      const auto now = Clock::now();
      // Only binary messages that start with byte 1 count as pictures; the JPEG follows that byte.
      if (opcode != 2 || payload.empty() || payload[0] != 1) continue;
      // The first second is left out, so start-up work does not weigh on the figures.
      if (now < warm) continue;
      if (pictures == 0) {
        begin = now;
        cpu_begin = cpu_seconds(host);
      }
      ++pictures;
      std::uint8_t rgb[3];
      if (centre_colour(payload.substr(1), rgb)) {
        // Rounds each channel to the nearest level, so 120 to 199 reads as 2 and JPEG error up to
        // about 40 does no harm. The minimum caps 255 at 3 as well.
        const int code = (std::min(3, (rgb[0] + 40) / 80)) | (std::min(3, (rgb[1] + 40) / 80) << 2) |
                         (std::min(3, (rgb[2] + 40) / 80) << 4);
        std::lock_guard lock(mutex);
        auto& times = drawn[code];
        // The most recent drawing of this code that came before the picture.
        for (auto it = times.rbegin(); it != times.rend(); ++it) {
          if (*it <= now) {
            latencies.push_back(std::chrono::duration<double, std::milli>(now - *it).count());
            break;
          }
        }
      }
      elapsed = std::chrono::duration<double>(now - begin).count();
      if (elapsed >= seconds) break;
    }
    cpu = cpu_seconds(host) - cpu_begin;
    drawing.store(false);
    painter.join();
  }
  close(fd);
  XFreeGC(dpy, gc);
  XDestroyWindow(dpy, win);
  XCloseDisplay(dpy);
  kill(host, SIGTERM);
  // Waiting first makes sure the host has ended before its directory is removed.
  waitpid(host, nullptr, 0);
  fs::remove_all(dir);

  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double q) {
    // Takes the sample at the rounded-down position: of 200 latencies, 0.95 picks index 189.
    return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))];
  };
  state.counters["pictures_per_s"] = elapsed > 0 ? pictures / elapsed : 0;
  state.counters["cpu_ms_per_picture"] = pictures ? 1000.0 * cpu / pictures : 0;
  state.counters["cpu_cores"] = elapsed > 0 ? cpu / elapsed : 0;
  state.counters["latency_p50_ms"] = pct(0.50);
  state.counters["latency_p95_ms"] = pct(0.95);
}

// One iteration, because the body itself measures for six seconds. Real time, because the work
// happens in another process.
BENCHMARK(BM_MonitorShare1080p)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
