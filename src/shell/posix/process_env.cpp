#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/process_env.h"

namespace talvoro {
namespace {

bool on_x11() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform) return std::string_view(platform) == "xcb";
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return !(wayland && *wayland);
}

// The name of the OpenGL renderer a window on this display gets; empty without GLX.
std::string gl_renderer() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return {};
  std::string name;
  int attrs[] = {GLX_RGBA, None};
  if (glXQueryExtension(dpy, nullptr, nullptr)) {
    if (XVisualInfo* vi = glXChooseVisual(dpy, DefaultScreen(dpy), attrs)) {
      const Window root = RootWindow(dpy, vi->screen);
      XSetWindowAttributes swa{};
      swa.colormap = XCreateColormap(dpy, root, vi->visual, AllocNone);
      const Window win =
          XCreateWindow(dpy, root, 0, 0, 1, 1, 0, vi->depth, InputOutput, vi->visual, CWColormap | CWBorderPixel, &swa);
      if (GLXContext ctx = glXCreateContext(dpy, vi, nullptr, True)) {
        if (glXMakeCurrent(dpy, win, ctx)) {
          if (const auto* r = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) name = r;
          glXMakeCurrent(dpy, None, nullptr);
        }
        glXDestroyContext(dpy, ctx);
      }
      XDestroyWindow(dpy, win);
      XFreeColormap(dpy, swa.colormap);
      XFree(vi);
    }
  }
  XCloseDisplay(dpy);
  return name;
}

bool software_renderer(std::string_view name) {
  for (std::string_view soft : {"llvmpipe", "softpipe", "Software Rasterizer", "SWR"}) {
    if (name.find(soft) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

void prepare_web_engine_environment() {
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  // Without a GPU, OpenGL is emulated on the CPU, and composing the page through it costs
  // more than Qt's own software scene graph (a 1080p share: about half a core, and half
  // the pictures). The user's own choice of backend stands.
  if (!std::getenv("QT_QUICK_BACKEND") && !std::getenv("QSG_RHI_BACKEND") && on_x11() &&
      software_renderer(gl_renderer())) {
    ::setenv("QT_QUICK_BACKEND", "software", 0);
  }
}

std::optional<std::string> display_problem() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform && std::string_view(platform) != "xcb") return std::nullopt;  // Qt's own business
  if (!platform) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland && *wayland) return std::nullopt;
  }
  const char* name = std::getenv("DISPLAY");
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return std::string("não consegui abrir a tela X11 \"") + (name ? name : "") + "\"";
  XCloseDisplay(dpy);
  return std::nullopt;
}

}  // namespace talvoro
