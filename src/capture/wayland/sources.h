#pragma once
// What the list shows on Wayland, where no program may see the others' windows: one
// entry per kind of source the portal offers, each telling that the system will ask,
// and one for a source chosen before whose restore token we keep. The entries are
// facts for the core's listing rules, which stay as they are: monitors under
// "\\.\DISPLAY1" (ask) and "\\.\DISPLAY2" (restore), windows with the handles 1 and 2.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "capture/port.h"
#include "capture/wayland/portal.h"
#include "capture/wayland/restore_tokens.h"

namespace talvoro::wayland {

inline constexpr std::uint64_t ask_source = 1;
inline constexpr std::uint64_t restored_source = 2;

inline constexpr char monitor_ask_label[] = "Tela inteira (o sistema pergunta qual)";
inline constexpr char monitor_restored_label[] = "Tela escolhida antes";
// The portal ties no program to a window, so its share has no sound.
inline constexpr char window_ask_label[] = "Janela (o sistema pergunta qual; sem som)";
inline constexpr char window_restored_label[] = "Janela escolhida antes (sem som)";

// The last picture of each kind's share, the thumbnail of its restored entry.
class LastPictures {
 public:
  void keep(SourceType type, const SourceImage& image);
  std::optional<Image> get(SourceType type) const;

 private:
  mutable std::mutex mutex_;
  std::optional<Image> monitor_;
  std::optional<Image> window_;
};

// The portal's offer, asked on every call; a failure lists nothing.
using OfferQuery = std::function<Result<PortalOffer>()>;

std::unique_ptr<Sources> make_sources(OfferQuery query, std::shared_ptr<RestoreTokens> tokens,
                                      std::shared_ptr<LastPictures> pictures);

}  // namespace talvoro::wayland
