#include "capture/session.h"

#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <vector>

#include "capture/engines.h"
#include "capture/sources.h"
#include "capture/thumbnails.h"
#include "capture/vp8_encode.h"
#include "server/log.h"

namespace talvoro {
namespace {

constexpr std::uint8_t video_tag = 0x01;
constexpr std::uint8_t audio_tag = 0x02;
constexpr std::uint8_t vp8_video_tag = 0x03;
constexpr std::uint8_t i420_video_tag = 0x04;

std::uint8_t video_tag_of(VideoForm form) {
  switch (form) {
    case VideoForm::Vp8:
      return vp8_video_tag;
    case VideoForm::I420:
      return i420_video_tag;
    case VideoForm::Jpeg:
      break;
  }
  return video_tag;
}

// A build without a form ignores the ask and sends JPEG, which every page reads.
VideoForm form_for(VideoForm asked) {
  if (asked == VideoForm::Vp8 && vp8_supported()) return VideoForm::Vp8;
  if (asked == VideoForm::I420 && i420_supported()) return VideoForm::I420;
  return VideoForm::Jpeg;
}

std::string start_reply_ok(bool audio, const std::string& proof) {
  nlohmann::json reply = nlohmann::json::object();
  reply["audio"] = audio;
  reply["ok"] = true;
  if (!proof.empty()) reply["proof"] = proof;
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

std::string activity_message(const SharePace::Counts& counts) {
  nlohmann::json message = nlohmann::json::object();
  message["moving"] = counts.moving;
  message["op"] = "activity";
  message["pictures"] = counts.pictures;
  return message.dump();
}

// Handles one message the client sent meanwhile, without waiting (a Ping is
// answered on the way, a rate message sets the pace; other texts are ignored);
// false once it has closed, sent Close or the connection failed.
bool client_still_there(WsConnection& conn, SharePace& pace) {
  WsConnection::Read read = conn.poll_message();
  switch (read.event) {
    case WsConnection::Event::Close:
    case WsConnection::Event::PeerClosed:
    case WsConnection::Event::Error:
      return false;
    case WsConnection::Event::Text:
      if (const auto rate = parse_rate_message(read.payload)) pace.set_rate(*rate);
      return true;
    default:
      return true;
  }
}

// The end of a session whose engine has started: runs once, on the way out or at
// the first call, so an exception after the start still stops the engine and frees
// the next session from waiting for this one.
class SessionEnd {
 public:
  SessionEnd(Flag stop, Flag ended, CaptureControl& engine)
      : stop_(std::move(stop)), ended_(std::move(ended)), engine_(engine) {}
  ~SessionEnd() { run(); }
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;

  // Once the engine runs, the session's end is logged.
  void log_end() { log_ = true; }

  void run() {
    if (done_) return;
    done_ = true;
    stop_->exchange(true);
    engine_.stop();
    ended_->exchange(true);
    if (log_) log_line("tela fechada");
  }

 private:
  Flag stop_;
  Flag ended_;
  CaptureControl& engine_;
  bool log_ = false;
  bool done_ = false;
};

// Sends what the engine and the sound have handed over until the engine ends, the
// client goes, a send fails or `stop` is set (by a newer session).
void forward(WsConnection& conn, CaptureControl& engine, FrameChannel& frames, SampleQueue& samples, const Flag& stop,
             const ShareRequest& request, SharePace& pace) {
  auto next_report = std::chrono::steady_clock::now() + activity_period;
  pace.take();
  while (!stop->load() && !engine.finished()) {
    // The loop sleeps on the frame channel rather than on the socket: a silent
    // client still paces it at one receive time-out, and a picture goes out the
    // moment the engine hands it over instead of after the rest of a socket read.
    std::optional<Picture> picture = frames.receive_for(receive_timeout);
    if (!client_still_there(conn, pace)) return;
    bool sent = true;
    for (; picture && sent; picture = frames.try_receive()) {
      sent = conn.send_binary(video_tag_of(picture->form), picture->bytes).ok();
      if (!sent) stop->exchange(true);
    }
    const std::vector<float> chunk = samples.take(audio_message_samples);
    if (!chunk.empty() && !conn.send_binary(audio_tag, sample_bytes(chunk))) return;
    if (const auto now = std::chrono::steady_clock::now(); request.adapt && now >= next_report) {
      next_report = now + activity_period;
      if (!conn.send_text(activity_message(pace.take()))) return;
    }
  }
}

// The change-driven engine's target: the monitor or candidate window the id names.
Result<CaptureTarget> resolve_target(Sources& sources, const ShareRequest& request) {
  CaptureTarget target;
  if (request.kind == SourceKind::Monitor) {
    if (!request.id) return fail("monitor invalido");
    auto monitor = find_monitor(sources, *request.id);
    if (!monitor) return fail(monitor.error());
    target.kind = CaptureTarget::Kind::Monitor;
    target.monitor = std::move(monitor.value());
    return target;
  }
  if (!request.id) return fail("janela invalida");
  auto window = find_candidate_window(sources, *request.id);
  if (!window) return fail(window.error());
  if (!window.value()) return fail("janela sumiu");
  target.kind = CaptureTarget::Kind::Window;
  target.window = *window.value();
  return target;
}

class CaptureHandlers final : public RequestHandlers {
 public:
  CaptureHandlers(CapturePort port, std::shared_ptr<LoopbackAudio> audio)
      : sources_(port.sources), sessions_(std::move(port), std::move(audio)) {}
  Status serve_list(WsConnection& conn, std::string_view proof) override {
    return talvoro::serve_list(*sources_, conn, proof);
  }
  Status start_share(WsConnection& conn, const ShareRequest& request) override {
    return sessions_.start_share(conn, request);
  }

 private:
  std::shared_ptr<Sources> sources_;
  ShareSessions sessions_;
};

}  // namespace

ShareSessions::ShareSessions(CapturePort port, std::shared_ptr<LoopbackAudio> audio)
    : port_(std::move(port)), audio_(std::move(audio)) {}

ShareSessions::Flags ShareSessions::replace_previous() {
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
  return flags;
}

Result<std::unique_ptr<CaptureControl>> ShareSessions::start_engine(const ShareRequest& request, FrameHandler frames,
                                                                    ReadySender ready, const Flag& stop) {
  if (!port_.video->graphics_capture_available()) {
    return start_soft_capture(port_, request, std::move(frames), std::move(ready), stop);
  }
  auto target = resolve_target(*port_.sources, request);
  if (!target) return fail(target.error());
  EngineStart started = port_.video->start_graphics_capture(target.value(), std::move(frames), std::move(ready));
  if (started.control) return std::move(started.control);
  if (started.source_refused) return fail("Failed to convert item to `GraphicsCaptureItem`");
  return fail("Graphics capture error: " + started.system_error);
}

bool ShareSessions::start_audio(const ShareRequest& request, const Flag& stop,
                                const std::shared_ptr<SampleQueue>& samples) {
  if (request.kind == SourceKind::Monitor) return audio_->start(AudioChoice::WholeSystem, 0, stop, samples);
  auto window = find_candidate_window(*port_.sources, request.id.value_or(0));
  if (!window || !window.value()) return false;
  const auto facts = port_.sources->window_facts(*window.value());
  if (!facts) return false;
  const std::uint32_t process_id = facts->sound_process_id ? facts->sound_process_id : facts->process_id;
  if (process_id == 0) return false;
  return audio_->start(AudioChoice::ProcessTree, process_id, stop, samples);
}

Status ShareSessions::start_share(WsConnection& conn, const ShareRequest& request) {
  const Flags flags = replace_previous();

  const VideoForm form = form_for(request.video);
  auto frames = std::make_shared<FrameChannel>();
  auto pace = std::make_shared<SharePace>();
  auto [ready, ready_sender] = ReadyChannel::make();
  auto engine = start_engine(request, FrameHandler(frames, form, pace), std::move(ready_sender), flags.stop);
  if (!engine) {
    flags.ended->exchange(true);
    return fail(engine.error());
  }
  SessionEnd end(flags.stop, flags.ended, *engine.value());

  if (!ready->wait(ready_wait)) {
    end.run();
    (void)conn.send_text(start_reply_failed());
    return {};
  }
  end.log_end();

  auto samples = std::make_shared<SampleQueue>();
  const bool audio = start_audio(request, flags.stop, samples);
  log_line("tela aberta kind=" + request.kind_text + " audio=" + (audio ? "true" : "false"));
  (void)conn.send_text(start_reply_ok(audio, request.proof));

  forward(conn, *engine.value(), *frames, *samples, flags.stop, request, *pace);
  end.run();
  return {};
}

std::unique_ptr<RequestHandlers> make_capture_handlers(CapturePort port, std::shared_ptr<LoopbackAudio> audio) {
  return std::make_unique<CaptureHandlers>(std::move(port), std::move(audio));
}

}  // namespace talvoro
