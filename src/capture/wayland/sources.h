#pragma once
// What the list shows on Wayland, where no program may see the others' windows: one
// entry per kind of source the portal offers, each telling that the system will ask,
// and one for a source chosen before whose restore token we keep. The entries are
// facts for the core's listing rules, which stay as they are: monitors under
// "\\.\DISPLAY1" (ask) and "\\.\DISPLAY2" (restore), windows with the handles 1 and 2.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "capture/port.h"
#include "capture/wayland/portal.h"

namespace talvoro::wayland {

inline constexpr std::uint64_t ask_source = 1;
inline constexpr std::uint64_t restored_source = 2;

inline constexpr char monitor_ask_label[] = "Tela inteira (o sistema pergunta qual)";
inline constexpr char monitor_restored_label[] = "Tela escolhida antes";
// The portal ties no program to a window, so its share has no sound.
inline constexpr char window_ask_label[] = "Janela (o sistema pergunta qual; sem som)";
inline constexpr char window_restored_label[] = "Janela escolhida antes (sem som)";

// The restore tokens, one per kind of source, in their own file beside the settings
// (screencast-restore.json). Read afresh on every call; a file that is not ours reads
// as no token and is replaced at the next keep.
class RestoreTokens {
 public:
  explicit RestoreTokens(std::filesystem::path file) : file_(std::move(file)) {}
  // "" when there is none. `type`: source_monitor or source_window.
  std::string token(std::uint32_t type) const;
  // An empty token forgets the kind's. Failures to write are the system's text.
  Status keep(std::uint32_t type, const std::string& token);
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  mutable std::mutex mutex_;
};

// The last picture of each kind's share, the thumbnail of its restored entry.
class LastPictures {
 public:
  void keep(std::uint32_t type, const SourceImage& image);
  std::optional<Image> get(std::uint32_t type) const;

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
