// Share sessions over a socket pair, with fake engines whose every move the test
// decides: when the ready signal comes (or never), when pictures and samples arrive,
// when the engine ends, and whether its stop returns.
#include "capture/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_platform.h"
#include "frame_peer.h"
#include "os/fs.h"

namespace talvoro {
namespace {

using namespace std::chrono_literals;
using testing::PeerFrame;
using testing::read_frame;

// What a fake change-driven engine does once started.
enum class Readiness { Signal, Silent, Drop };

struct EngineScript {
  Readiness ready = Readiness::Signal;
  std::optional<std::string> start_error;
  bool stop_blocks = false;  // stop() waits until the test releases it
};

// One started engine, as the session handed it over.
struct EngineRun {
  CaptureTarget target;
  std::optional<FrameHandler> frames;
  ReadySender held_ready;  // kept for Silent, so the session can only time out
  std::atomic<bool> finished{false};
  std::atomic<int> stops{0};
  std::atomic<bool> stopped{false};  // stop() has returned
  bool earlier_stopped = false;      // every engine started before had been stopped
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool stop_blocks = false;
};

class FakeControl final : public CaptureControl {
 public:
  explicit FakeControl(std::shared_ptr<EngineRun> run) : run_(std::move(run)) {}
  bool finished() override { return run_->finished.load(); }
  void stop() override {
    ++run_->stops;
    // Bounded, so a failing test still ends.
    if (run_->stop_blocks) run_->released.wait_for(10s);
    run_->stopped.store(true);
  }

 private:
  std::shared_ptr<EngineRun> run_;
};

struct AudioCall {
  int mode;
  std::uint32_t pid;
  Flag stop;
  std::shared_ptr<SampleQueue> queue;
};

class SessionPlatform : public testing::FakePlatform, public LoopbackAudio {
 public:
  bool graphics = true;
  bool audio_answer = true;
  bool audio_throws = false;  // the audio start throws, after the engine has started
  bool duplication_throws = false;
  std::deque<EngineScript> scripts;  // one per start; the default script when empty

  SessionPlatform() {
    add(12, "Doze").facts.process_id = 4321;
    add(13, "Sem dono").facts.process_id = 0;
    add(1, "Um");
    monitor_list = {MonitorFacts{501, "\\\\.\\DISPLAY1", std::nullopt, std::nullopt, {0, 0, 1920, 1080}}};
  }

  bool graphics_capture_available() override { return graphics; }

  EngineStart start_graphics_capture(const CaptureTarget& target, FrameHandler frames, ReadySender ready) override {
    std::lock_guard lock(mutex_);
    EngineScript script;
    if (!scripts.empty()) {
      script = scripts.front();
      scripts.pop_front();
    }
    if (script.start_error) return EngineStart{nullptr, false, *script.start_error};
    auto run = std::make_shared<EngineRun>();
    run->target = target;
    run->frames = std::move(frames);
    run->stop_blocks = script.stop_blocks;
    run->earlier_stopped = true;
    for (const auto& earlier : runs_) run->earlier_stopped = run->earlier_stopped && earlier->stopped.load();
    if (script.ready == Readiness::Signal) ready.send();
    if (script.ready == Readiness::Silent) run->held_ready = std::move(ready);
    runs_.push_back(run);
    cv_.notify_all();
    return EngineStart{std::make_unique<FakeControl>(run), false, {}};
  }

  bool start(AudioChoice choice, std::uint32_t pid, Flag stop, std::shared_ptr<SampleQueue> queue) override {
    std::lock_guard lock(mutex_);
    audio_.push_back(AudioCall{static_cast<int>(choice), pid, std::move(stop), std::move(queue)});
    cv_.notify_all();
    if (audio_throws) throw std::runtime_error("sem som");
    return audio_answer;
  }

  Result<std::unique_ptr<MonitorDuplication>> open_monitor_duplication(const MonitorFacts& m) override {
    if (duplication_throws) throw std::bad_alloc();
    return FakePlatform::open_monitor_duplication(m);
  }

  // The n-th engine started (from 0), once it exists.
  std::shared_ptr<EngineRun> run(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 10s, [&] { return runs_.size() > n; });
    return runs_.size() > n ? runs_[n] : nullptr;
  }
  std::size_t run_count() {
    std::lock_guard lock(mutex_);
    return runs_.size();
  }
  std::vector<AudioCall> audio_calls() {
    std::lock_guard lock(mutex_);
    return audio_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<EngineRun>> runs_;
  std::vector<AudioCall> audio_;
};

CapturePort port_of(const std::shared_ptr<SessionPlatform>& platform) { return CapturePort{platform, platform}; }

// The request as the listener reads it from the client's text.
ShareRequest share_request(const std::string& kind, const std::string& id, const nlohmann::json& extra = {}) {
  nlohmann::json text{{"op", "start"}, {"kind", kind}, {"id", id}};
  if (extra.is_object()) text.update(extra);
  const auto request = parse_request(text.dump());
  EXPECT_TRUE(request.ok());
  return request.ok() ? request->share : ShareRequest{};
}

// Offers `image` as an engine does, through a slot of the handler's gate.
bool offer_image(FrameHandler& frames, const Image& image) {
  for (;;) {
    if (auto slot = frames.open(EngineClock::now())) return frames.offer(std::move(*slot), image.view());
    std::this_thread::sleep_for(1ms);
  }
}

std::string client_frame(std::uint8_t opcode, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  f.push_back(static_cast<char>(0x80 | payload.size()));  // short payloads only
  const char mask[4] = {9, 8, 7, 6};
  f.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i & 3]));
  return f;
}

// One start request on the server end of a socket pair, run by start_share on a
// thread of its own as the connection handler would; the test is the client.
class Share {
 public:
  Share(ShareSessions& sessions, std::string kind, std::string id, nlohmann::json extra = {}) {
    auto pair = socket_pair();
    EXPECT_TRUE(pair.ok());
    Socket server = std::move(pair.value().first);
    client_ = std::move(pair.value().second);
    // A broken session fails the test instead of hanging it.
    client_.set_receive_timeout(10s);
    // As the listener sets every accepted connection.
    set_connection_timeouts(server);
    thread_ =
        std::thread([this, &sessions, request = share_request(kind, id, extra), server = std::move(server)]() mutable {
          WsConnection conn(server);
          // As the connection handler does: an exception is a failure for the log.
          try {
            status_ = sessions.start_share(conn, request);
          } catch (const std::exception& e) {
            status_ = fail(e.what());
          }
          server.close();
          done_.set_value();
        });
  }
  ~Share() {
    client_.close();
    if (thread_.joinable()) thread_.join();
  }

  std::optional<PeerFrame> next() { return read_frame(client_); }
  void send(std::uint8_t opcode, std::string_view payload) {
    ASSERT_TRUE(client_.write_all(client_frame(opcode, payload)).ok());
  }
  void hang_up() { client_.close(); }
  bool ended_within(std::chrono::seconds limit) { return done_future_.wait_for(limit) == std::future_status::ready; }
  Status finish() {
    thread_.join();
    return status_;
  }

 private:
  Socket client_;
  std::thread thread_;
  Status status_;
  std::promise<void> done_;
  std::future<void> done_future_ = done_.get_future();
};

// The lines the capture log gained since this was made, across one turn of the file to
// its older name at the cap.
class LogTail {
 public:
  LogTail() : path_(*executable_dir() / "talvoro-shell.log"), start_(read_whole_file(path_).value_or("").size()) {}
  std::string text() const {
    const std::string now = read_whole_file(path_).value_or("");
    if (now.size() >= start_) return now.substr(start_);
    const std::string older = read_whole_file(path_.string() + ".1").value_or("");
    return older.substr(std::min(start_, older.size())) + now;
  }

 private:
  std::filesystem::path path_;
  std::size_t start_;
};

std::string ok_reply(bool audio) { return std::string(R"({"audio":)") + (audio ? "true" : "false") + R"(,"ok":true})"; }
const std::string failed_reply = R"({"error":"a captura do Windows nao abriu","ok":false})";

struct IdCase {
  std::string kind;
  std::string id;
  std::string failure;  // empty: the engine is started
  CaptureTarget::Kind target = CaptureTarget::Kind::Window;
  std::uint64_t target_id = 0;  // window id, or the monitor's handle
};

// The change-driven branch checks the id itself: a refusal sends no reply, returns
// the text for the log and leaves no session behind for the next one to wait for.
TEST(ShareSession, ChangeDrivenBranchResolvesOrRefusesTheId) {
  const std::vector<IdCase> cases = {
      {"window", "12", "", CaptureTarget::Kind::Window, 12},
      {"window", "+12", "", CaptureTarget::Kind::Window, 12},
      {"window", "12a", "janela invalida"},
      {"window", "", "janela invalida"},
      {"window", "+", "janela invalida"},
      {"window", "-12", "janela invalida"},
      {"window", "18446744073709551616", "janela invalida"},
      {"window", "18446744073709551615", "janela sumiu"},
      {"window", "99", "janela sumiu"},
      {"Monitor", "1", "", CaptureTarget::Kind::Window, 1},
      {"Monitor", "2", "janela sumiu"},
      {"monitor", "+1", "", CaptureTarget::Kind::Monitor, 501},
      {"monitor", "1x", "monitor invalido"},
      {"monitor", "", "monitor invalido"},
      {"monitor", "18446744073709551617", "monitor invalido"},
      {"monitor", "0", "The monitor index must be greater than zero."},
      {"monitor", "2", "Failed to find the specified monitor."},
  };
  auto platform = std::make_shared<SessionPlatform>();
  ShareSessions sessions(port_of(platform), platform);
  const auto begin = std::chrono::steady_clock::now();
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.kind + " \"" + c.id + "\"");
    const std::size_t runs_before = platform->run_count();
    Share share(sessions, c.kind, c.id);
    if (c.failure.empty()) {
      auto run = platform->run(runs_before);
      ASSERT_TRUE(run);
      EXPECT_EQ(run->target.kind, c.target);
      EXPECT_EQ(c.target == CaptureTarget::Kind::Window ? run->target.window : run->target.monitor.handle, c.target_id);
      auto reply = share.next();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->payload, ok_reply(true));
      share.send(0x8, "");
      EXPECT_TRUE(share.finish().ok());
      EXPECT_EQ(run->stops.load(), 1);
    } else {
      const Status status = share.finish();
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), c.failure);
      EXPECT_EQ(platform->run_count(), runs_before) << "no engine for a refused id";
      EXPECT_FALSE(share.next()) << "no reply before the close";
    }
  }
  // Every session above, refused or not, set its ended flag: had one not, the next
  // start would have waited out the whole previous-session wait.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, previous_session_pause * previous_session_checks);
}

TEST(ShareSession, EngineThatCannotStartIsRefusedWithItsText) {
  auto platform = std::make_shared<SessionPlatform>();
  platform->scripts = {EngineScript{Readiness::Signal, "sem captura", false}};
  ShareSessions sessions(port_of(platform), platform);
  Share share(sessions, "window", "12");
  const Status status = share.finish();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Graphics capture error: sem captura");
  EXPECT_FALSE(share.next());
}

// Without a ready signal the client gets the failure reply: after the whole ready
// wait when the engine stays silent, at once when the engine has let go of its end.
TEST(ShareSession, NoReadySignalIsAFailureReply) {
  struct Case {
    const char* name;
    Readiness ready;
    bool graphics;
    std::string kind;
    std::string id;
    bool waits_full;
  };
  const std::vector<Case> cases = {
      {"silent engine", Readiness::Silent, true, "window", "12", true},
      {"engine gone", Readiness::Drop, true, "monitor", "1", false},
      // The soft engines refuse these ids themselves, after the session has started them.
      {"soft window engine, bad id", Readiness::Signal, false, "window", "12a", false},
      {"soft monitor engine, no duplication", Readiness::Signal, false, "monitor", "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto platform = std::make_shared<SessionPlatform>();
    platform->graphics = c.graphics;
    platform->scripts = {EngineScript{c.ready, std::nullopt, false}};
    ShareSessions sessions(port_of(platform), platform);
    LogTail log;
    const auto begin = std::chrono::steady_clock::now();
    Share share(sessions, c.kind, c.id);
    auto reply = share.next();
    const auto waited = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, failed_reply);
    EXPECT_TRUE(share.finish().ok()) << "refused with a reply is a session that ran";
    EXPECT_FALSE(share.next()) << "nothing after the failure reply";
    if (c.waits_full) {
      EXPECT_GE(waited, ready_wait - 100ms);
    } else {
      EXPECT_LT(waited, ready_wait / 2);
    }
    if (c.graphics) {
      EXPECT_EQ(platform->run(0)->stops.load(), 1) << "the engine is stopped";
    }
    EXPECT_TRUE(platform->audio_calls().empty());
    EXPECT_EQ(log.text().find("tela aberta"), std::string::npos);
    // The ended flag is set: a next session does not wait for this one.
    platform->graphics = true;
    const auto next_begin = std::chrono::steady_clock::now();
    Share next(sessions, "window", "12");
    ASSERT_TRUE(next.next());
    EXPECT_LT(std::chrono::steady_clock::now() - next_begin, previous_session_pause * previous_session_checks);
    next.hang_up();
    EXPECT_TRUE(next.finish().ok());
  }
}

TEST(ShareSession, AudioFollowsTheSource) {
  struct Case {
    std::string kind;
    std::string id;
    bool engine_answer;
    std::optional<std::pair<int, std::uint32_t>> asked;  // mode and pid, when asked at all
    bool audio;
  };
  const std::vector<Case> cases = {
      {"monitor", "1", true, {{0, 0u}}, true},
      {"monitor", "1", false, {{0, 0u}}, false},
      {"window", "12", true, {{1, 4321u}}, true},
      {"window", "+12", true, {{1, 4321u}}, true},
      {"window", "12", false, {{1, 4321u}}, false},
      {"window", "13", true, std::nullopt, false},  // owner unknown: no sound
      {"Monitor", "12", true, {{1, 4321u}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.id + (c.engine_answer ? " (audio starts)" : " (audio fails)"));
    auto platform = std::make_shared<SessionPlatform>();
    platform->audio_answer = c.engine_answer;
    ShareSessions sessions(port_of(platform), platform);
    LogTail log;
    Share share(sessions, c.kind, c.id);
    auto reply = share.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, ok_reply(c.audio));
    const auto calls = platform->audio_calls();
    if (c.asked) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].mode, c.asked->first);
      EXPECT_EQ(calls[0].pid, c.asked->second);
    } else {
      EXPECT_TRUE(calls.empty());
    }
    share.hang_up();
    EXPECT_TRUE(share.finish().ok());
    if (!calls.empty()) {
      EXPECT_TRUE(calls[0].stop->load()) << "the audio thread is told to end";
    }
    EXPECT_NE(log.text().find("tela aberta kind=" + c.kind + " audio=" + (c.audio ? "true" : "false") + "\n"),
              std::string::npos);
  }
}

float float_at(const std::string& bytes, std::size_t offset) {
  std::uint32_t bits = 0;
  for (int b = 0; b < 4; ++b)
    bits |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[offset + static_cast<std::size_t>(b)]))
            << (8 * b);
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

// What flows during streaming: tagged pictures in order, Pongs for Pings, and the
// sound in chunks of at most 4800 little-endian floats, nothing lost or reordered.
TEST(ShareSession, StreamsPicturesSoundAndPongs) {
  auto platform = std::make_shared<SessionPlatform>();
  ShareSessions sessions(port_of(platform), platform);
  Share share(sessions, "monitor", "1");
  ASSERT_EQ(share.next()->payload, ok_reply(true));
  auto run = platform->run(0);
  ASSERT_TRUE(run);
  const AudioCall audio = platform->audio_calls().at(0);

  std::vector<float> samples(10000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) * 0.5f - 17.25f;
  audio.queue->push(samples.data(), samples.size());
  std::size_t got = 0;
  while (got < samples.size()) {
    auto f = share.next();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->opcode, 0x2);
    ASSERT_EQ(f->payload[0], '\x02');
    const std::size_t count = (f->payload.size() - 1) / 4;
    ASSERT_EQ(f->payload.size(), 1 + count * 4);
    ASSERT_LE(count, audio_message_samples);
    ASSERT_GT(count, 0u) << "no empty audio message";
    ASSERT_EQ(count % 2, 0u) << "whole stereo frames only";
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(float_at(f->payload, 1 + i * 4), samples[got + i]);
    got += count;
  }
  EXPECT_EQ(got, samples.size());

  for (std::uint8_t n = 1; n <= 3; ++n) {
    const Image image = testing::solid(64, 48, static_cast<std::uint8_t>(40 * n), 90, 200);
    std::vector<std::uint8_t> rgb, jpeg;
    ASSERT_TRUE(encode_picture(image.view(), video_bound, video_quality, rgb, jpeg));
    // The session empties the slot between pictures, so none is dropped here.
    while (!offer_image(*run->frames, image)) std::this_thread::sleep_for(1ms);
    auto f = share.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 0x2);
    EXPECT_EQ(f->payload, '\x01' + std::string(jpeg.begin(), jpeg.end()));
  }

  share.send(0x9, "ping-7");
  auto pong = share.next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 0xA);
  EXPECT_EQ(pong->payload, "ping-7");
  // Other messages do not end the session.
  share.send(0x1, R"({"op":"list"})");
  share.send(0x2, "xyz");
  share.send(0xA, "");
  share.send(0x9, "again");
  EXPECT_EQ(share.next()->payload, "again");
  EXPECT_EQ(run->stops.load(), 0);

  share.send(0x8, "");
  EXPECT_TRUE(share.finish().ok());
}

// A client that asks for VP8 gets its first picture as a JPEG tagged 1, made at once,
// then each picture as one VP8 frame tagged 3 from a key frame on; one that asks for raw
// I420 gets every picture, the first too, tagged 4 (each where this build has the form;
// else JPEG); one that does not, or asks for anything else, gets JPEG tagged 1 exactly as
// before.
TEST(ShareSession, PictureFormIsTheRequestsChoice) {
  const struct {
    nlohmann::json extra;
    VideoForm form;
  } cases[] = {
      {nlohmann::json::object({{"video", "vp8"}}), vp8_supported() ? VideoForm::Vp8 : VideoForm::Jpeg},
      {nlohmann::json::object({{"video", "i420"}}), i420_supported() ? VideoForm::I420 : VideoForm::Jpeg},
      {nlohmann::json::object(), VideoForm::Jpeg},
      {nlohmann::json::object({{"video", "h264"}}), VideoForm::Jpeg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    auto platform = std::make_shared<SessionPlatform>();
    ShareSessions sessions(port_of(platform), platform);
    Share share(sessions, "monitor", "1", c.extra);
    ASSERT_EQ(share.next()->payload, ok_reply(true));
    auto run = platform->run(0);
    ASSERT_TRUE(run);
    const Image image = testing::solid(33, 17, 30, 160, 220);
    std::vector<std::uint8_t> rgb, jpeg, key, raw;
    // A first frame does not depend on its time: a fresh encoder makes the same one.
    ASSERT_TRUE(encode_picture(image.view(), video_bound, video_quality, rgb, jpeg));
    if (c.form == VideoForm::Vp8) {
      ASSERT_TRUE(Vp8Encoder().encode(image.view(), video_bound, EngineClock::now(), rgb, key));
    }
    if (c.form == VideoForm::I420) {
      ASSERT_TRUE(i420_picture(image.view(), video_bound, rgb, raw));
    }
    const std::string as_jpeg = '\x01' + std::string(jpeg.begin(), jpeg.end());
    const std::string as_raw = '\x04' + std::string(raw.begin(), raw.end());
    const std::string first = c.form == VideoForm::I420 ? as_raw : as_jpeg;
    const std::string second = c.form == VideoForm::Vp8 ? '\x03' + std::string(key.begin(), key.end()) : first;
    for (const std::string& want : {first, second}) {
      while (!offer_image(*run->frames, image)) std::this_thread::sleep_for(1ms);
      auto f = share.next();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->opcode, 0x2);
      EXPECT_EQ(f->payload, want);
    }
    share.send(0x8, "");
    EXPECT_TRUE(share.finish().ok());
  }
}

// A client that asks with `adapt` gets, about each second, the counts of pictures made and of
// those that mostly changed; a rate message from any client paces the engine's gate. A
// client that does not ask gets no text after the reply.
TEST(ShareSession, ActivityReportsAndTheClientsRate) {
  for (const bool adapt : {true, false}) {
    SCOPED_TRACE(adapt ? "asked" : "not asked");
    auto platform = std::make_shared<SessionPlatform>();
    ShareSessions sessions(port_of(platform), platform);
    Share share(sessions, "monitor", "1", adapt ? nlohmann::json{{"adapt", true}} : nlohmann::json{{"adapt", "yes"}});
    ASSERT_EQ(share.next()->payload, ok_reply(true));
    auto run = platform->run(0);
    ASSERT_TRUE(run);

    share.send(0x1, R"({"op":"rate","fps":10})");
    // The gate follows once the session has read the message; a ping answered after it
    // shows it has.
    share.send(0x9, "after-rate");
    // Reports come on their own, between pictures or after them.
    std::uint32_t pictures = 0;
    std::uint32_t moving = 0;
    std::uint32_t reports = 0;
    bool ponged = false;
    auto next = [&]() -> std::optional<PeerFrame> {
      auto f = share.next();
      if (f && f->opcode == 0x1) {
        const auto m = nlohmann::json::parse(f->payload);
        EXPECT_EQ(
            f->payload,
            nlohmann::json({{"moving", m.at("moving")}, {"op", "activity"}, {"pictures", m.at("pictures")}}).dump());
        pictures += m.at("pictures").get<std::uint32_t>();
        moving += m.at("moving").get<std::uint32_t>();
        ++reports;
      }
      return f;
    };
    // The pictures come once the rate holds, so each is 100 ms after the one before.
    while (!ponged) {
      const auto f = next();
      ASSERT_TRUE(f);
      ponged = f->opcode == 0xA;
    }
    const Image a = testing::solid(64, 48, 10, 10, 10);
    const Image b = testing::solid(64, 48, 200, 10, 10);
    for (const Image* image : {&a, &a, &b}) {
      while (!offer_image(*run->frames, *image)) std::this_thread::sleep_for(1ms);
      std::optional<PeerFrame> f;
      do {
        f = next();
        ASSERT_TRUE(f);
        if (f->opcode == 0xA) {
          EXPECT_EQ(f->payload, "after-rate");
          ponged = true;
        }
      } while (f->opcode != 0x2);
    }
    while (!ponged) {
      const auto f = next();
      ASSERT_TRUE(f);
      ponged = f->opcode == 0xA;
    }
    const auto now = EngineClock::now();
    ASSERT_FALSE(run->frames->open(now));
    EXPECT_GT(run->frames->until_open(now), 16ms) << "the gate is the client's 10 a second";

    if (adapt) {
      while (pictures < 3) ASSERT_TRUE(next());
      EXPECT_EQ(pictures, 3u);
      EXPECT_EQ(moving, 2u) << "the first picture and the changed one";
    } else {
      share.send(0x9, "last");
      const auto f = next();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->opcode, 0xA);
      EXPECT_EQ(reports, 0u);
    }
    share.send(0x8, "");
    EXPECT_TRUE(share.finish().ok());
  }
}

// Every way a streaming session ends: it stops its engine once, tells the audio to
// end, logs "tela fechada" and closes the connection.
TEST(ShareSession, StreamingEnds) {
  enum class End { CloseMessage, HangUp, EngineEnded, NewerSession, RefusedNewerSession };
  const std::vector<std::pair<const char*, End>> cases = {
      {"client Close", End::CloseMessage},
      {"client hangs up", End::HangUp},
      {"engine ends by itself", End::EngineEnded},
      {"newer session", End::NewerSession},
      {"refused newer session", End::RefusedNewerSession},
  };
  for (const auto& [name, end] : cases) {
    SCOPED_TRACE(name);
    auto platform = std::make_shared<SessionPlatform>();
    ShareSessions sessions(port_of(platform), platform);
    LogTail log;
    auto share = std::make_unique<Share>(sessions, "window", "12");
    ASSERT_TRUE(share->next());
    auto run = platform->run(0);
    std::unique_ptr<Share> newer;
    switch (end) {
      case End::CloseMessage:
        share->send(0x8, "");
        break;
      case End::HangUp:
        share->hang_up();
        break;
      case End::EngineEnded:
        run->finished.store(true);
        break;
      case End::NewerSession:
        newer = std::make_unique<Share>(sessions, "window", "12");
        break;
      case End::RefusedNewerSession:
        newer = std::make_unique<Share>(sessions, "window", "x");
        break;
    }
    EXPECT_TRUE(share->ended_within(10s));
    EXPECT_TRUE(share->finish().ok());
    if (end != End::HangUp) {
      EXPECT_FALSE(share->next()) << "the connection is closed";
    }
    EXPECT_EQ(run->stops.load(), 1);
    EXPECT_TRUE(platform->audio_calls().at(0).stop->load());
    EXPECT_NE(log.text().find("tela fechada\n"), std::string::npos);
    if (end == End::NewerSession) {
      EXPECT_EQ(newer->next()->payload, ok_reply(true));
      newer->hang_up();
      EXPECT_TRUE(newer->finish().ok());
    }
    if (end == End::RefusedNewerSession) {
      EXPECT_EQ(newer->finish().error(), "janela invalida");
    }
  }
}

// An exception inside a soft engine's thread ends that engine only, logged as its
// failures are; the soft-done flag still tells the session that it has ended.
TEST(ShareSession, SoftEngineExceptionEndsOnlyThatEngine) {
  struct Case {
    std::string kind;
    std::string id;
    std::string reply;  // the engine throws after its ready signal, or before it
  };
  const std::vector<Case> cases = {
      {"window", "12", ok_reply(true)},
      {"monitor", "1", failed_reply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    auto platform = std::make_shared<SessionPlatform>();
    platform->graphics = false;
    platform->on_grab = [](WindowId) { throw std::bad_alloc(); };
    platform->duplication_throws = true;
    ShareSessions sessions(port_of(platform), platform);
    LogTail log;
    Share share(sessions, c.kind, c.id);
    auto reply = share.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, c.reply);
    EXPECT_TRUE(share.ended_within(10s)) << "the session sees the engine done";
    EXPECT_TRUE(share.finish().ok());
    EXPECT_NE(log.text().find("tela soft: std::bad_alloc\n"), std::string::npos) << log.text();
  }
}

// An exception after the engine started still ends the session as a normal end
// does, exactly once: engine stopped, sound told to stop, "tela fechada", and the
// next session does not wait for this one.
TEST(ShareSession, ExceptionAfterTheEngineStartedStillEndsTheSession) {
  for (const bool graphics : {true, false}) {
    SCOPED_TRACE(graphics ? "change-driven engine" : "soft engine");
    auto platform = std::make_shared<SessionPlatform>();
    platform->graphics = graphics;
    platform->audio_throws = true;
    ShareSessions sessions(port_of(platform), platform);
    LogTail log;
    Share share(sessions, "window", "12");
    const Status status = share.finish();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "sem som");
    EXPECT_FALSE(share.next()) << "no reply";
    if (graphics) {
      EXPECT_EQ(platform->run(0)->stops.load(), 1);
    }
    EXPECT_TRUE(platform->audio_calls().at(0).stop->load());
    const std::string text = log.text();
    const auto closed = text.find("tela fechada\n");
    EXPECT_NE(closed, std::string::npos);
    EXPECT_EQ(text.find("tela fechada\n", closed + 1), std::string::npos) << "once";

    platform->audio_throws = false;
    platform->graphics = true;
    const auto begin = std::chrono::steady_clock::now();
    Share next(sessions, "window", "12");
    ASSERT_TRUE(next.next());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, previous_session_pause * previous_session_checks);
    next.hang_up();
    EXPECT_TRUE(next.finish().ok());
  }
}

// A client that stops reading while pictures keep coming: once the socket's buffers
// are full the session's send gives up, so a newer session replaces it as usual and
// the old engine is stopped instead of capturing until TCP gives up.
TEST(ShareSession, ClientThatStopsReadingDoesNotHoldItsSession) {
  auto platform = std::make_shared<SessionPlatform>();
  ShareSessions sessions(port_of(platform), platform);
  Share stalled(sessions, "window", "12");
  ASSERT_EQ(stalled.next()->payload, ok_reply(true));
  auto run = platform->run(0);
  ASSERT_TRUE(run);
  // Far more than the socket pair buffers; the client never reads another byte.
  std::atomic<bool> flooding{true};
  std::thread engine([&] {
    // Noise, so every picture stays large after the encode.
    Image noise = testing::solid(1280, 720, 0, 0, 0);
    std::uint32_t seed = 1;
    for (auto& byte : noise.pixels) byte = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    while (flooding.load()) offer_image(*run->frames, noise);
  });
  std::this_thread::sleep_for(200ms);  // let the session block in a send
  Share newer(sessions, "monitor", "1");
  EXPECT_TRUE(stalled.ended_within(10s)) << "the stalled session never gave up its send";
  EXPECT_EQ(run->stops.load(), 1) << "its engine is stopped";
  flooding.store(false);
  engine.join();
  EXPECT_EQ(newer.next()->payload, ok_reply(true));
  newer.send(0x8, "");
  EXPECT_TRUE(newer.finish().ok());
  EXPECT_TRUE(stalled.finish().ok());
}

// A newer session waits for the older one to have stopped its engine, but not longer
// than the previous-session wait: an older session stuck in its stop is left behind.
TEST(ShareSession, NewerSessionWaitsForTheOlderOneBoundedly) {
  for (const bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "older session stuck in its stop" : "older session ends");
    auto platform = std::make_shared<SessionPlatform>();
    platform->scripts = {EngineScript{Readiness::Signal, std::nullopt, stuck}, EngineScript{}};
    ShareSessions sessions(port_of(platform), platform);
    Share older(sessions, "window", "12");
    ASSERT_TRUE(older.next());
    auto older_run = platform->run(0);

    const auto begin = std::chrono::steady_clock::now();
    Share newer(sessions, "monitor", "1");
    auto newer_run = platform->run(1);
    ASSERT_TRUE(newer_run);
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(older_run->stops.load(), 1) << "the older session was told to stop first";
    EXPECT_EQ(newer_run->earlier_stopped, !stuck);
    if (stuck) {
      EXPECT_GE(waited, previous_session_pause * previous_session_checks - 100ms);
      EXPECT_FALSE(older.ended_within(0s)) << "the newer one went on without it";
    }
    EXPECT_EQ(newer.next()->payload, ok_reply(true));
    older_run->release.set_value();
    EXPECT_TRUE(older.finish().ok());
    newer.send(0x8, "");
    EXPECT_TRUE(newer.finish().ok());
  }
}

}  // namespace
}  // namespace talvoro
