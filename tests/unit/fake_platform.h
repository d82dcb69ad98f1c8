#pragma once
// A capture port whose windows, monitors and pictures are plain data, for the core's rules.
#include <functional>
#include <map>

#include "capture/port.h"

namespace talvoro::testing {

inline Image solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = b;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = r;
  }
  return img;
}

struct FakeWindow {
  WindowId id;
  WindowFacts facts;
  bool candidate = true;
  std::optional<Image> content;
};

class FakePlatform : public Sources, public VideoEngines {
 public:
  std::vector<FakeWindow> windows;
  std::vector<MonitorFacts> monitor_list;
  bool monitors_fail = false;
  std::optional<Image> screen;  // what every screen grab returns
  std::function<void(WindowId)> on_grab;
  int grabs = 0;

  FakeWindow& add(WindowId id, std::string title, Rect outer = {0, 0, 400, 300}) {
    FakeWindow w{id, {}, true, solid(8, 8, 200, 100, 50)};
    w.facts.title = std::move(title);
    w.facts.outer = outer;
    w.facts.placed = true;
    w.facts.process_id = 100;
    w.facts.process_name = "app.exe";
    windows.push_back(std::move(w));
    return windows.back();
  }
  FakeWindow* find(WindowId id) {
    for (auto& w : windows) {
      if (w.id == id) return &w;
    }
    return nullptr;
  }

  Result<std::vector<WindowId>> candidate_windows() override {
    std::vector<WindowId> out;
    for (auto& w : windows) {
      if (w.candidate) out.push_back(w.id);
    }
    return out;
  }
  bool is_candidate(WindowId id) override { return find(id) && find(id)->candidate; }
  std::optional<WindowFacts> window_facts(WindowId id) override {
    if (auto* w = find(id)) return w->facts;
    return std::nullopt;
  }
  Result<std::vector<MonitorFacts>> monitors() override {
    if (monitors_fail) return fail("sem monitores");
    return monitor_list;
  }
  std::uint32_t own_process_id() override { return 42; }
  std::optional<Rect> window_rect(WindowId id) override {
    if (auto* w = find(id)) return w->facts.outer;
    return std::nullopt;
  }
  std::optional<Image> grab_window_content(WindowId id) override {
    ++grabs;
    if (on_grab) on_grab(id);
    if (auto* w = find(id)) return w->content;
    return std::nullopt;
  }
  std::optional<Image> grab_screen(const Rect&) override { return screen; }
  bool graphics_capture_available() override { return false; }
  EngineStart start_graphics_capture(const CaptureTarget&, FrameHandler, ReadySender) override {
    return EngineStart{nullptr, false, "sem captura"};
  }
  Result<std::unique_ptr<MonitorDuplication>> open_monitor_duplication(const MonitorFacts&) override {
    return fail("sem duplicacao");
  }
};

}  // namespace talvoro::testing
