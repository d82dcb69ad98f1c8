#include "capture/session.h"

#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <vector>

#include "capture/engines.h"
#include "capture/sources.h"
#include "capture/thumbnails.h"
#include "os/thread_name.h"
#include "server/log.h"

namespace talvoro {
namespace {

constexpr std::uint8_t video_tag = 0x01;
constexpr std::uint8_t audio_tag = 0x02;

std::string start_reply_ok(bool audio) {
  nlohmann::json reply = nlohmann::json::object();
  reply["audio"] = audio;
  reply["ok"] = true;
  return reply.dump();
}

std::string start_reply_failed() {
  nlohmann::json reply = nlohmann::json::object();
  reply["error"] = capture_failure_reply;
  reply["ok"] = false;
  return reply.dump();
}

// Samples as 32-bit little-endian floats, in order.
std::vector<std::uint8_t> sample_bytes(const std::vector<float>& samples) {
  std::vector<std::uint8_t> bytes(samples.size() * 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &samples[i], 4);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return bytes;
}

// Handles one message the client sent meanwhile, without waiting (a Ping is
// answered on the way); false once it has closed, sent Close or the connection failed.
bool client_still_there(WsConnection& conn) {
  switch (conn.poll_message().event) {
    case WsConnection::Event::Close:
    case WsConnection::Event::PeerClosed:
    case WsConnection::Event::Error:
      return false;
    default:
      return true;
  }
}

// The end of a session whose engine has started: runs once, on the way out or at
// the first call, so an exception after the start still stops the engine and frees
// the next session from waiting for this one.
class SessionEnd {
 public:
  SessionEnd(Flag stop, Flag ended, Flag soft_done, CaptureControl* control)
      : stop_(std::move(stop)), ended_(std::move(ended)), soft_done_(std::move(soft_done)), control_(control) {}
  ~SessionEnd() { run(); }
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;

  // Once the engine runs, the session's end is logged.
  void log_end() { log_ = true; }

  void run() {
    if (done_) return;
    done_ = true;
    stop_->exchange(true);
    if (!control_) soft_done_->exchange(true);
    if (control_) control_->stop();
    ended_->exchange(true);
    if (log_) log_line("tela fechada");
  }

 private:
  Flag stop_;
  Flag ended_;
  Flag soft_done_;
  CaptureControl* control_;
  bool log_ = false;
  bool done_ = false;
};

class CaptureHandlers final : public RequestHandlers {
 public:
  explicit CaptureHandlers(std::shared_ptr<Platform> platform) : platform_(platform), sessions_(std::move(platform)) {}
  Status serve_list(WsConnection& conn) override { return talvoro::serve_list(*platform_, conn); }
  Status start_share(WsConnection& conn, const std::string& kind, const std::string& id) override {
    return sessions_.start_share(conn, kind, id);
  }

 private:
  std::shared_ptr<Platform> platform_;
  ShareSessions sessions_;
};

}  // namespace

ShareSessions::ShareSessions(std::shared_ptr<Platform> platform) : platform_(std::move(platform)) {}

Status ShareSessions::start_share(WsConnection& conn, const std::string& kind, const std::string& id) {
  Platform& platform = *platform_;
  const Flags flags{make_flag(), make_flag()};
  std::optional<Flags> previous;
  {
    std::lock_guard lock(slot_mutex_);
    previous = std::exchange(active_, flags);
  }
  if (previous) {
    previous->stop->exchange(true);
    for (int i = 0; i < previous_session_checks && !previous->ended->load(); ++i) {
      std::this_thread::sleep_for(previous_session_pause);
    }
  }

  auto frames = std::make_shared<FrameChannel>();
  auto [ready, ready_sender] = ReadyChannel::make();
  const bool graphics = platform.graphics_capture_available();
  Flag soft_done = make_flag();
  std::unique_ptr<CaptureControl> control;

  if (!graphics) {
    try {
      // Ends on the stop flag (or at once when the id is refused); never joined.
      std::thread([platform = platform_, request = SoftCaptureRequest{frames, std::move(ready_sender), kind, id,
                                                                      flags.stop, soft_done}]() mutable {
        set_current_thread_name("talvoro-tela-soft");
        run_soft_capture(*platform, std::move(request));
      }).detach();
    } catch (const std::system_error& e) {
      flags.ended->exchange(true);
      return fail(e.what());
    }
  } else {
    auto refuse = [&](std::string text) -> Status {
      flags.ended->exchange(true);
      return fail(std::move(text));
    };
    CaptureTarget target;
    if (kind == "monitor") {
      const auto number = parse_decimal_id(id);
      if (!number) return refuse("monitor invalido");
      auto monitor = find_monitor(platform, *number);
      if (!monitor) return refuse(monitor.error());
      target.kind = CaptureTarget::Kind::Monitor;
      target.monitor = std::move(monitor.value());
    } else {
      const auto number = parse_decimal_id(id);
      if (!number) return refuse("janela invalida");
      auto window = find_candidate_window(platform, *number);
      if (!window) return refuse(window.error());
      if (!window.value()) return refuse("janela sumiu");
      target.kind = CaptureTarget::Kind::Window;
      target.window = *window.value();
    }
    auto started = platform.start_graphics_capture(target, frames, std::move(ready_sender));
    if (!started) return refuse(started.error());
    control = std::move(started.value());
  }

  SessionEnd end(flags.stop, flags.ended, soft_done, control.get());
  if (!ready->wait(ready_wait)) {
    end.run();
    (void)conn.send_text(start_reply_failed());
    return {};
  }
  end.log_end();

  auto samples = std::make_shared<SampleQueue>();
  bool audio = false;
  if (kind == "monitor") {
    audio = platform.start_loopback_audio(0, 0, flags.stop, samples);
  } else {
    const std::uint64_t number = parse_decimal_id(id).value_or(0);
    auto window = find_candidate_window(platform, number);
    if (window && window.value()) {
      const auto facts = platform.window_facts(*window.value());
      if (facts && facts->process_id != 0) {
        audio = platform.start_loopback_audio(1, facts->process_id, flags.stop, samples);
      }
    }
  }

  log_line("tela aberta kind=" + kind + " audio=" + (audio ? "true" : "false"));
  (void)conn.send_text(start_reply_ok(audio));

  if (!flags.stop->load()) {
    for (;;) {
      if (control ? control->finished() : soft_done->load()) break;
      // The loop sleeps on the frame channel rather than on the socket: a silent
      // client still paces it at one receive time-out, and a picture goes out the
      // moment the engine hands it over instead of after the rest of a socket read.
      std::optional<Picture> picture = frames->receive_for(receive_timeout);
      if (!client_still_there(conn)) break;
      bool sent = true;
      for (; picture && sent; picture = frames->try_receive()) {
        sent = conn.send_binary(video_tag, *picture).ok();
        if (!sent) flags.stop->exchange(true);
      }
      const std::vector<float> chunk = samples->take(audio_message_samples);
      if (!chunk.empty() && !conn.send_binary(audio_tag, sample_bytes(chunk))) break;
      if (flags.stop->load()) break;
    }
  }

  end.run();
  return {};
}

std::unique_ptr<RequestHandlers> make_capture_handlers(std::shared_ptr<Platform> platform) {
  return std::make_unique<CaptureHandlers>(std::move(platform));
}

}  // namespace talvoro
