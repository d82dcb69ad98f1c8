// Which process a sound stream comes from and which streams a share records, on fake
// /proc trees and fake server graphs; and how long a stream that cannot be recorded
// waits before the next try.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/pulse/process_tree.h"
#include "capture/pulse/sound_chains.h"
#include "capture/pulse/tap_retry.h"

namespace talvoro::pulse {
namespace {

namespace fs = std::filesystem;

// A /proc of our own making in a temporary folder.
class FakeProc {
 public:
  FakeProc() {
    std::string dir = (fs::temp_directory_path() / "talvoro-proc-XXXXXX").string();
    if (!mkdtemp(dir.data())) throw std::runtime_error("mkdtemp");
    root_ = dir;
  }
  ~FakeProc() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  FakeProc(const FakeProc&) = delete;
  FakeProc& operator=(const FakeProc&) = delete;

  struct Process {
    std::uint32_t pid, parent;
    std::string comm;
    std::string exe;          // empty: unreadable
    std::string nspid;        // the NSpid line's ids; empty: just pid
    std::string cgroup;       // the unified hierarchy's path
    std::uint32_t group = 0;  // process group; 0: its own
  };
  void add(const Process& p) {
    const fs::path dir = root_ / std::to_string(p.pid);
    fs::create_directories(dir);
    std::ofstream(dir / "stat") << p.pid << " (" << p.comm << ") S " << p.parent << " " << (p.group ? p.group : p.pid)
                                << " 1 0 -1\n";
    std::ofstream(dir / "comm") << p.comm << "\n";
    std::ofstream(dir / "status") << "Name:\t" << p.comm << "\nPPid:\t" << p.parent << "\nNSpid:\t"
                                  << (p.nspid.empty() ? std::to_string(p.pid) : p.nspid) << "\n";
    std::ofstream(dir / "cgroup") << "0::" << p.cgroup << "\n";
    if (!p.exe.empty()) fs::create_symlink(p.exe, dir / "exe");
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

const std::string user = "/user.slice/user-1000.slice/user@1000.service";
const std::string apps = user + "/app.slice/";

void desktop(FakeProc& proc) {
  const FakeProc::Process processes[] = {
      {1, 0, "systemd", "/usr/lib/systemd/systemd", "", "/init.scope"},
      {2, 0, "kthreadd", "", "", "/"},
      // The user's service manager, the subreaper of everything the desktop starts.
      {500, 1, "systemd", "/usr/lib/systemd/systemd", "", user + "/init.scope"},
      {600, 500, "talvoro", "/usr/bin/talvoro", "", apps + "app-talvoro-600.scope"},
      {601, 600, "QtWebEngineProc", "/usr/lib/qt6/libexec/QtWebEngineProcess", "", apps + "app-talvoro-600.scope"},
      // A launcher whose helper ended: the game went to the subreaper, but stays in the
      // launcher's scope.
      {700, 500, "launcher", "/usr/bin/launcher", "", apps + "app-launcher-700.scope"},
      {702, 500, "game", "/opt/game/game", "", apps + "app-launcher-700.scope"},
      {703, 500, "other", "/usr/bin/other", "", apps + "app-other-703.scope"},
      // Two processes of one login session: the session is no program's boundary.
      {704, 500, "xterm", "/usr/bin/xterm", "", "/user.slice/user-1000.slice/session-2.scope"},
      {705, 500, "xclock", "/usr/bin/xclock", "", "/user.slice/user-1000.slice/session-2.scope"},
      {710, 704, "sh", "/bin/sh", "", "/user.slice/user-1000.slice/session-2.scope"},
      // A shell pipeline and a job of its own from the same shell.
      {721, 710, "parec", "/usr/bin/parec", "", "/user.slice/user-1000.slice/session-2.scope", 721},
      {722, 710, "pacat", "/usr/bin/pacat", "", "/user.slice/user-1000.slice/session-2.scope", 721},
      {723, 710, "mpv", "/usr/bin/mpv", "", "/user.slice/user-1000.slice/session-2.scope", 723},
      // Sandboxes: each program believes it is 2.
      {800, 500, "bwrap", "/usr/bin/bwrap", "", apps + "app-flatpak-org.a-800.scope"},
      {801, 800, "bwrap", "/usr/bin/bwrap", "801 1", apps + "app-flatpak-org.a-800.scope"},
      {802, 801, "player", "/app/bin/player", "802 2", apps + "app-flatpak-org.a-800.scope"},
      {900, 500, "bwrap", "/usr/bin/bwrap", "", apps + "app-flatpak-org.b-900.scope"},
      {901, 900, "bwrap", "/usr/bin/bwrap", "901 1", apps + "app-flatpak-org.b-900.scope"},
      {902, 901, "other", "/app/bin/other", "902 2", apps + "app-flatpak-org.b-900.scope"},
      // A third sandbox running the same binary as the second under the same id.
      {911, 500, "bwrap", "/usr/bin/bwrap", "911 1", apps + "app-flatpak-org.c-911.scope"},
      {912, 911, "other", "/app/bin/other", "912 2", apps + "app-flatpak-org.c-911.scope"},
      // Renamed or replaced executables, and one whose executable cannot be read.
      {620, 600, "a-very-long-pro", "", "", apps + "app-talvoro-600.scope"},
      {630, 600, "updated", "/usr/bin/updated (deleted)", "", apps + "app-talvoro-600.scope"},
      {640, 600, "GeckoMain", "/usr/lib/firefox/firefox", "", apps + "app-talvoro-600.scope"},
  };
  for (const auto& p : processes) proc.add(p);
}

TEST(ProcessTable, StreamsAreTracedToTheirRealProcess) {
  FakeProc proc;
  desktop(proc);
  const ProcessTable table(proc.root());
  struct Case {
    const char* name;
    const char* claimed;
    const char* binary;
    std::uint32_t process;
  };
  const Case cases[] = {
      {"a plain program", "600", "talvoro", 600},
      {"its name renamed, its executable speaks", "640", "firefox", 640},
      {"no executable to read: its name, cut to 15 bytes", "620", "a-very-long-program", 620},
      {"an executable replaced on disk", "630", "updated", 630},
      {"sandboxed, its id is kthreadd's here", "2", "player", 802},
      {"several sandboxes' first processes", "1", "bwrap", 0},
      {"two sandboxes with one binary and one id", "2", "other", 0},
      {"a claimed id running something else", "601", "player", 0},
      {"no binary told: the id as it is", "601", "", 601},
      {"no binary told, no such process", "99999", "", 0},
      {"not a number", "6o1", "talvoro", 0},
      {"too large", "4294967296", "talvoro", 0},
      {"nothing", "", "talvoro", 0},
      {"zero", "0", "", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(table.stream_process(c.claimed, c.binary), c.process) << c.name;
}

TEST(ProcessTable, TreesFollowParentsAndAppScopes) {
  FakeProc proc;
  desktop(proc);
  const ProcessTable table(proc.root());
  struct Case {
    const char* name;
    std::uint32_t pid, root;
    bool inside;
  };
  const Case cases[] = {
      {"the root itself", 600, 600, true},
      {"a child", 601, 600, true},
      {"the root's parent in its app scope: one app", 600, 601, true},
      {"the root's parent, no app scope", 704, 710, false},
      {"a child, no app scope", 710, 704, true},
      {"a game handed to the subreaper, in its launcher's scope", 702, 700, true},
      {"another app's process", 703, 700, false},
      {"a sandboxed player below its sandbox", 802, 800, true},
      {"another sandbox", 902, 800, false},
      {"one login session, two programs", 705, 704, false},
      {"the subreaper is no one's child", 500, 600, false},
      {"kernel threads are no app's", 2, 600, false},
      {"unknown process", 0, 600, false},
      {"no root", 600, 0, false},
      {"a process that is gone", 4242, 600, false},
  };
  for (const Case& c : cases) EXPECT_EQ(table.in_tree(c.pid, c.root), c.inside) << c.name;
}

TEST(ProcessTable, PipelinesAreOneJob) {
  FakeProc proc;
  desktop(proc);
  const ProcessTable table(proc.root());
  EXPECT_NE(table.job_of(721), 0u);
  EXPECT_EQ(table.job_of(721), table.job_of(722)) << "one pipeline";
  EXPECT_NE(table.job_of(721), table.job_of(723)) << "another job of the same shell";
  EXPECT_NE(table.job_of(721), table.job_of(710)) << "the shell itself";
  EXPECT_EQ(table.job_of(4242), 0u) << "gone";
  EXPECT_EQ(table.job_of(0), 0u) << "unknown";
}

// Sink 0 is the speakers; sink 1 a null sink some chains play into; source 10 is
// sink 1's monitor, source 11 a microphone. Programs: 10 and 20 are chosen, 40 (our
// own tree) is not.
TEST(SoundChains, OnlyProgramsOwnStreamsAreRecorded) {
  const std::vector<SinkNode> sinks = {{0, no_index}, {1, no_index}, {2, 5}};
  const std::vector<SourceNode> sources = {{9, 0}, {10, 1}, {11, no_index}, {12, 2}};
  const auto chosen = [](std::uint32_t pid) { return pid == 10 || pid == 20 || pid == 0 || pid == 30 || pid == 31; };
  struct Case {
    const char* name;
    std::vector<InputNode> inputs;
    std::vector<OutputNode> outputs;
    std::vector<std::uint32_t> recorded;
  };
  const Case cases[] = {
      {"programs on the speakers, ours left out",
       {{100, 0, 1, 1, 10}, {101, 0, 1, 2, 20}, {102, 0, 1, 3, 40}},
       {},
       {100, 101}},
      {"a remap sink: its program, not the remap's stream", {{100, 2, 1, 1, 10}, {103, 0, 5, no_index, 0}}, {}, {100}},
      {"a loopback module from a monitor: the programs behind it",
       {{100, 1, 1, 1, 10}, {102, 1, 1, 3, 40}, {104, 0, 7, no_index, 0}},
       {{10, 7, no_index, 0}},
       {100}},
      {"a loopback module from a microphone plays sound of its own",
       {{104, 0, 8, no_index, 0}},
       {{11, 8, no_index, 0}},
       {104}},
      {"a filter program carrying our sound and another's",
       {{100, 1, 1, 1, 10}, {102, 1, 1, 3, 40}, {105, 0, 1, 4, 30}},
       {{10, 1, 4, 30}},
       {100}},
      {"a filter program recording and playing on two connections",
       {{100, 1, 1, 1, 10}, {105, 0, 1, 6, 30}},
       {{10, 1, 4, 30}},
       {100}},
      {"a filter after a filter",
       {{100, 1, 1, 1, 10}, {105, 2, 1, 4, 30}, {103, 0, 5, no_index, 0}},
       {{10, 1, 4, 30}},
       {100}},
      {"a call: recording a microphone and playing relays nothing", {{100, 0, 1, 1, 10}}, {{11, 1, 1, 10}}, {100}},
      {"a shell pipeline: a recorder and a player, one job",
       {{100, 1, 1, 1, 10}, {105, 0, 1, 6, 31, 77}},
       {{10, 1, 4, 30, 77}},
       {100}},
      {"a recorder and a player of two jobs",
       {{100, 1, 1, 1, 10}, {105, 0, 1, 6, 31, 78}},
       {{10, 1, 4, 30, 77}},
       {100, 105}},
      {"a browser sharing the sound of the speakers it plays on",
       {{100, 0, 1, 1, 10}, {101, 0, 1, 2, 20}},
       {{9, 1, 1, 10}},
       {100, 101}},
      {"a program that only records a monitor relays nothing",
       {{100, 0, 1, 1, 10}, {101, 0, 1, 2, 20}},
       {{9, 1, 7, 50}},
       {100, 101}},
  };
  for (const Case& c : cases) {
    const SoundGraph graph{sinks, sources, c.inputs, c.outputs};
    EXPECT_EQ(chosen_inputs(graph, chosen), c.recorded) << c.name;
  }
}

TEST(TapRetry, FailuresWaitLongerUpToTheCapUnlessTheInputMoves) {
  using namespace std::chrono_literals;
  TapRetry retry;
  auto now = TapRetry::Clock::time_point{} + 1h;
  EXPECT_TRUE(retry.may_try(7, 1, "f", now));
  // Each failure doubles the wait, to at most 30 s.
  const std::vector<std::chrono::milliseconds> waits = {250ms, 500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  for (const auto wait : waits) {
    retry.failed(7, 1, "f", now);
    EXPECT_FALSE(retry.may_try(7, 1, "f", now + wait - 1ms)) << wait.count();
    EXPECT_TRUE(retry.may_try(7, 1, "f", now + wait)) << wait.count();
    TapRetry::Clock::time_point due;
    ASSERT_TRUE(retry.next_try(due));
    EXPECT_EQ(due, now + wait);
    now += wait;
  }
  // Another input is not held back; a move or a new format is tried at once.
  EXPECT_TRUE(retry.may_try(8, 1, "f", now));
  EXPECT_TRUE(retry.may_try(7, 2, "f", now));
  EXPECT_TRUE(retry.may_try(7, 1, "g", now));
  // A failure on the new sink starts from the shortest wait again.
  retry.failed(7, 2, "f", now);
  EXPECT_TRUE(retry.may_try(7, 2, "f", now + 250ms));
  // A recording that delivers clears the memory; so does the input's end.
  retry.failed(7, 2, "f", now);
  retry.succeeded(7);
  EXPECT_TRUE(retry.may_try(7, 2, "f", now));
  retry.failed(9, 1, "f", now);
  retry.forget_if([](std::uint32_t input) { return input == 9; });
  TapRetry::Clock::time_point due;
  EXPECT_FALSE(retry.next_try(due));
}

}  // namespace
}  // namespace talvoro::pulse
