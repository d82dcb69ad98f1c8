#include <EGL/egl.h>
#include <EGL/eglext.h>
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

enum class WindowSystem { x11, wayland, other };

// The one Qt will take: the user's choice, else Wayland wherever a Wayland display is set.
WindowSystem window_system() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform) {
    const std::string_view p(platform);
    if (p == "xcb") return WindowSystem::x11;
    return p.starts_with("wayland") ? WindowSystem::wayland : WindowSystem::other;
  }
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return wayland && *wayland ? WindowSystem::wayland : WindowSystem::x11;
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

// Without GLX (Wayland): EGL's surfaceless platform names the renderer a context of this
// machine gets; empty where the driver offers no such platform.
std::string egl_renderer() {
  EGLDisplay dpy = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (dpy == EGL_NO_DISPLAY) return {};
  std::string name;
  if (eglInitialize(dpy, nullptr, nullptr)) {
    if (eglBindAPI(EGL_OPENGL_API)) {
      if (EGLContext ctx = eglCreateContext(dpy, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, nullptr); ctx != EGL_NO_CONTEXT) {
        if (eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx)) {
          if (const auto* r = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) name = r;
          eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        eglDestroyContext(dpy, ctx);
      }
    }
    eglTerminate(dpy);
  }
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
  if (std::getenv("QT_QUICK_BACKEND") || std::getenv("QSG_RHI_BACKEND")) return;
  const WindowSystem ws = window_system();
  const std::string renderer = ws == WindowSystem::x11       ? gl_renderer()
                               : ws == WindowSystem::wayland ? egl_renderer()
                                                             : std::string();
  if (software_renderer(renderer)) ::setenv("QT_QUICK_BACKEND", "software", 0);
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
