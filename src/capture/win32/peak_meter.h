#pragma once
// Our declaration of IAudioMeterInformation (endpointvolume.h), from its public reference
// page: MinGW-w64's header only names it. A device's peak meter, read to tell whether
// the output plays anything.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <unknwn.h>

namespace talvoro::win32 {

// IID_IAudioMeterInformation
inline constexpr GUID iid_audio_meter_information{
    0xC02216F6, 0x8C67, 0x4B5B, {0x9D, 0x00, 0xD0, 0x08, 0xE7, 0x3E, 0x00, 0x64}};

struct PeakMeter : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetPeakValue(float* peak) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMeteringChannelCount(UINT* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetChannelsPeakValues(UINT32 count, float* peaks) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryHardwareSupport(DWORD* mask) = 0;
};

}  // namespace talvoro::win32
