#pragma once
// Share sessions: one running capture of one source, bound to the start connection
// that asked for it and run to its end on that connection's thread. At most one
// session streams in the whole process; a newer start request ends the older one.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "capture/channels.h"
#include "capture/loopback_audio.h"
#include "capture/pace.h"
#include "capture/port.h"
#include "lib/result.h"
#include "server/listener.h"
#include "server/request.h"
#include "server/websocket.h"

namespace talvoro {

inline constexpr int previous_session_checks = 100;
inline constexpr std::chrono::milliseconds previous_session_pause{20};
inline constexpr std::chrono::seconds ready_wait{4};
inline constexpr std::size_t audio_message_samples = 4800;
// How often a client that asked for them gets the counts of pictures made and moving.
inline constexpr std::chrono::seconds activity_period{1};
inline constexpr char capture_failure_reply[] = "a captura do Windows nao abriu";

class ShareSessions {
 public:
  ShareSessions(CapturePort port, std::shared_ptr<LoopbackAudio> audio);

  // Runs the whole session. Success when it ran, or was refused with a start reply;
  // a failure text when it was refused before any capture ran (no reply is sent).
  Status start_share(WsConnection& conn, const ShareRequest& request);

 private:
  struct Flags {
    Flag stop;
    Flag ended;
  };
  Flags replace_previous();
  Result<std::unique_ptr<CaptureControl>> start_engine(const ShareRequest& request, FrameHandler frames,
                                                       ReadySender ready, const Flag& stop);
  bool start_audio(const ShareRequest& request, const Flag& stop, const std::shared_ptr<SampleQueue>& samples);

  CapturePort port_;
  std::shared_ptr<LoopbackAudio> audio_;
  std::mutex slot_mutex_;
  std::optional<Flags> active_;  // the most recently started session
};

// serve_list and start_share over these ports.
std::unique_ptr<RequestHandlers> make_capture_handlers(CapturePort port, std::shared_ptr<LoopbackAudio> audio);

}  // namespace talvoro
