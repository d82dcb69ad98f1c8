// Windows has no _NET_WORKAREA: Qt's available geometry already leaves out the taskbar.
#include "shell/x11_work_area.h"

namespace talvoro {

std::optional<ScreenRect> x11_desktop_work_area() { return std::nullopt; }

}  // namespace talvoro
