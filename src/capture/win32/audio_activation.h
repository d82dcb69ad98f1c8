#pragma once
// Our declarations of the process-loopback activation parameters
// (audioclientactivationparams.h, Windows 10 build 20348), from their public
// reference pages: what ActivateAudioInterfaceAsync takes, as a VT_BLOB, to record
// one process tree, or everything but one process tree.
#include <cstdint>

namespace talvoro::win32 {

// The virtual device that process loopback is activated on
// (VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK).
inline constexpr wchar_t process_loopback_device[] = L"VAD\\Process_Loopback";

// AUDIOCLIENT_ACTIVATION_TYPE
enum class AudioClientActivationType : std::int32_t {
  Default = 0,          // AUDIOCLIENT_ACTIVATION_TYPE_DEFAULT
  ProcessLoopback = 1,  // AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK
};

// PROCESS_LOOPBACK_MODE
enum class ProcessLoopbackMode : std::int32_t {
  IncludeTargetProcessTree = 0,  // PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE
  ExcludeTargetProcessTree = 1,  // PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE
};

// AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS
struct AudioClientProcessLoopbackParams {
  std::uint32_t target_process_id;
  ProcessLoopbackMode process_loopback_mode;
};

// AUDIOCLIENT_ACTIVATION_PARAMS (its union holds only the loopback parameters)
struct AudioClientActivationParams {
  AudioClientActivationType activation_type;
  AudioClientProcessLoopbackParams process_loopback_params;
};
static_assert(sizeof(AudioClientActivationParams) == 12, "the blob the system expects is 12 bytes");

}  // namespace talvoro::win32
