#pragma once
// Which stream a share's sound comes from on Windows, and what happens when the system
// cannot give it. Apart from the recorder so that a test can hand it a system of its
// own: a build number, the process-loopback activation and the output devices.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <wrl/client.h>

#include <cstdint>
#include <functional>

#include "capture/channels.h"
#include "capture/loopback_audio.h"

namespace talvoro::win32 {

// Process loopback is documented from build 20348 but works from Windows 10 2004
// (19041), where OBS Studio's application audio capture has used it since 2021; before
// 19041 the virtual device does not exist (the activation answers "file not found").
inline constexpr std::uint32_t process_loopback_first_build = 19041;
// The documented build: exclusion (everything but our tree) is less proven below it.
inline constexpr std::uint32_t process_loopback_documented_build = 20348;

// ActivateAudioInterfaceAsync's shape.
using ActivateAudioFn = std::function<HRESULT(LPCWSTR device, REFIID iid, PROPVARIANT* params,
                                              IActivateAudioInterfaceCompletionHandler* done,
                                              IActivateAudioInterfaceAsyncOperation** operation)>;

struct AudioSystem {
  std::uint32_t build = 0;   // the kernel's build number; 0 when unknown
  ActivateAudioFn activate;  // empty where the system has no ActivateAudioInterfaceAsync
  Microsoft::WRL::ComPtr<IMMDeviceEnumerator> devices;
};

// This Windows, as the recording thread (in the multithreaded apartment) sees it.
AudioSystem this_audio_system();

// Records `target` on `system` until `stop`; `ready` is sent once samples flow. A
// failing process stream leaves the share without sound and says so in the log: never
// the whole output in its place, which would send the call's voices back as an echo.
// Only a system without process loopback records the whole default output for a
// monitor share, and follows the default device when it changes.
void record_target(const LoopbackTarget& target, const AudioSystem& system, const Flag& stop, SampleQueue& queue,
                   ReadySender& ready);

}  // namespace talvoro::win32
