// Placeholder until the DXGI desktop duplication body lands.
#include "capture/win32/desktop_duplication.h"

namespace talvoro::win32 {

Result<std::unique_ptr<MonitorDuplication>> open_desktop_duplication(const MonitorFacts&) {
  return fail("desktop duplication is not built yet");
}

}  // namespace talvoro::win32
