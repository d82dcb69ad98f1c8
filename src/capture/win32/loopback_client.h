#pragma once
// One loopback stream of WASAPI, opened and drained: what the recording thread runs once
// it has an audio client. Apart from the activation so that a test can hand it a client.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <audioclient.h>

#include <atomic>
#include <chrono>

#include "capture/channels.h"
#include "capture/win32/peak_meter.h"
#include "lib/result.h"

namespace talvoro::win32 {

enum class LoopbackDevice {
  ProcessLoopback,  // the virtual process-loopback device: no mix format, no conversion flags
  Endpoint,         // a real output device: the system converts its mix to our format
};

// How long a process stream may stay all-silent while the output plays before the
// log hears of it.
inline constexpr std::chrono::seconds silent_stream_notice{3};

// Initialises `client` for loopback (shared mode, 48 kHz stereo 32-bit float, 20 ms,
// event-driven), starts it, sends `ready`, then moves every packet into `queue` until
// `stop` is set, or `leave` (may be null) is. `output_meter` (may be null) is the
// output's peak meter: a process stream that only delivers silence while the output
// plays gets one log line. The failure carries the system's text.
Status record_loopback(IAudioClient* client, LoopbackDevice device, PeakMeter* output_meter, const Flag& stop,
                       SampleQueue& queue, ReadySender& ready, const std::atomic<bool>* leave = nullptr);

}  // namespace talvoro::win32
