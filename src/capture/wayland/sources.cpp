#include "capture/wayland/sources.h"

#include <unistd.h>

namespace talvoro::wayland {
namespace {

// The picture as the core's Image: blue first, rows without padding.
Image copy_image(const SourceImage& view) {
  Image image;
  image.width = view.width;
  image.height = view.height;
  image.pixels.resize(std::size_t{view.width} * view.height * 4);
  for (std::uint32_t y = 0; y < view.height; ++y) {
    const std::uint8_t* from = view.data + std::size_t{y} * view.pitch;
    std::uint8_t* to = image.pixels.data() + std::size_t{y} * view.width * 4;
    for (std::uint32_t x = 0; x < view.width; ++x, from += 4, to += 4) {
      const bool red_first = view.order == PixelOrder::RedFirst;
      to[0] = red_first ? from[2] : from[0];
      to[1] = from[1];
      to[2] = red_first ? from[0] : from[2];
      to[3] = 255;
    }
  }
  return image;
}

// The whole desktop: where the window entries say they lie.
constexpr Rect desktop_rect{0, 0, 1920, 1080};

class WaylandSources final : public Sources {
 public:
  WaylandSources(OfferQuery query, std::shared_ptr<RestoreTokens> tokens, std::shared_ptr<LastPictures> pictures)
      : query_(std::move(query)), tokens_(std::move(tokens)), pictures_(std::move(pictures)) {}

  Result<std::vector<WindowId>> candidate_windows() override {
    auto offer = query_();
    if (!offer) return fail(offer.error());
    std::vector<WindowId> windows;
    if (!(offer->source_types & source_window)) return windows;
    windows.push_back(ask_source);
    if (!tokens_->token(source_window).empty()) windows.push_back(restored_source);
    return windows;
  }

  bool is_candidate(WindowId window) override {
    auto windows = candidate_windows();
    if (!windows) return false;
    for (WindowId w : windows.value()) {
      if (w == window) return true;
    }
    return false;
  }

  std::optional<WindowFacts> window_facts(WindowId window) override {
    if (window != ask_source && window != restored_source) return std::nullopt;
    WindowFacts facts;
    facts.title = window == ask_source ? window_ask_label : window_restored_label;
    facts.system_asks = window == ask_source;
    // No program: the share records no sound.
    facts.process_id = 0;
    facts.outer = desktop_rect;
    facts.placed = true;
    return facts;
  }

  Result<std::vector<MonitorFacts>> monitors() override {
    auto offer = query_();
    if (!offer) return fail(offer.error());
    std::vector<MonitorFacts> monitors;
    if (!(offer->source_types & source_monitor)) return monitors;
    MonitorFacts ask;
    ask.handle = ask_source;
    ask.device_name = "\\\\.\\DISPLAY1";
    ask.friendly_name = monitor_ask_label;
    ask.system_asks = true;
    monitors.push_back(ask);
    if (!tokens_->token(source_monitor).empty()) {
      MonitorFacts restored;
      restored.handle = restored_source;
      restored.device_name = "\\\\.\\DISPLAY2";
      restored.friendly_name = monitor_restored_label;
      if (auto last = pictures_->get(source_monitor)) {
        restored.rect = Rect{0, 0, static_cast<std::int32_t>(last->width), static_cast<std::int32_t>(last->height)};
      }
      monitors.push_back(restored);
    }
    return monitors;
  }

  std::uint32_t own_process_id() override { return static_cast<std::uint32_t>(getpid()); }

  std::optional<Rect> window_rect(WindowId window) override {
    if (window != restored_source) return std::nullopt;
    auto last = pictures_->get(source_window);
    if (!last) return std::nullopt;
    // Off the desktop, so a screen grab never stands in for the window's picture.
    return Rect{-1, -1, static_cast<std::int32_t>(last->width), static_cast<std::int32_t>(last->height)};
  }

  std::optional<Image> grab_window_content(WindowId window) override {
    if (window != restored_source) return std::nullopt;
    return pictures_->get(source_window);
  }

  std::optional<Image> grab_screen(const Rect& rect) override {
    // Only the restored monitor's entry has a rectangle at the origin with a size.
    if (rect.left != 0 || rect.top != 0) return std::nullopt;
    auto last = pictures_->get(source_monitor);
    if (!last || static_cast<std::int32_t>(last->width) != rect.width ||
        static_cast<std::int32_t>(last->height) != rect.height) {
      return std::nullopt;
    }
    return last;
  }

 private:
  OfferQuery query_;
  std::shared_ptr<RestoreTokens> tokens_;
  std::shared_ptr<LastPictures> pictures_;
};

}  // namespace

void LastPictures::keep(SourceType type, const SourceImage& image) {
  Image copy = copy_image(image);
  std::lock_guard lock(mutex_);
  (type == source_window ? window_ : monitor_) = std::move(copy);
}

std::optional<Image> LastPictures::get(SourceType type) const {
  std::lock_guard lock(mutex_);
  return type == source_window ? window_ : monitor_;
}

std::unique_ptr<Sources> make_sources(OfferQuery query, std::shared_ptr<RestoreTokens> tokens,
                                      std::shared_ptr<LastPictures> pictures) {
  return std::make_unique<WaylandSources>(std::move(query), std::move(tokens), std::move(pictures));
}

}  // namespace talvoro::wayland
