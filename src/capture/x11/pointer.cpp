#include "capture/x11/pointer.h"

#include "capture/x11/error_trap.h"

namespace talvoro::x11 {

PointerWatch::PointerWatch(Display* dpy) : dpy_(dpy) {
  int error_base = 0;
  if (!XFixesQueryExtension(dpy_, &fixes_base_, &error_base)) {
    fixes_base_ = 0;
    return;
  }
  XFixesSelectCursorInput(dpy_, DefaultRootWindow(dpy_), XFixesDisplayCursorNotifyMask);
}

bool PointerWatch::handle(const XEvent& event) {
  if (!fixes_base_ || event.type != fixes_base_ + XFixesCursorNotify) return false;
  shape_changed_ = true;
  return true;
}

bool PointerWatch::poll() {
  if (!fixes_base_) return false;
  // Only where it was: the image itself is not needed for that.
  previous_.reset();
  if (cursor_) previous_ = CursorImage{cursor_->left, cursor_->top, cursor_->width, cursor_->height, {}};
  if (shape_changed_ || !cursor_) {
    // One request gives both the new shape and the position.
    ErrorTrap trap(dpy_);
    XFixesCursorImage* image = XFixesGetCursorImage(dpy_);
    if (!image || trap.failed()) {
      if (image) XFree(image);
      cursor_.reset();
      return previous_.has_value();
    }
    CursorImage next;
    next.width = image->width;
    next.height = image->height;
    hot_x_ = image->xhot;
    hot_y_ = image->yhot;
    next.left = image->x - hot_x_;
    next.top = image->y - hot_y_;
    // One pixel per unsigned long, whatever its width.
    next.argb.assign(image->pixels, image->pixels + std::size_t{next.width} * next.height);
    XFree(image);
    cursor_ = std::move(next);
    shape_changed_ = false;
    return true;
  }
  ::Window root = 0;
  ::Window child = 0;
  int x = 0;
  int y = 0;
  int win_x = 0;
  int win_y = 0;
  unsigned mask = 0;
  if (!XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &x, &y, &win_x, &win_y, &mask)) {
    return false;  // on another screen: nothing of ours to draw over
  }
  const std::int32_t left = x - hot_x_;
  const std::int32_t top = y - hot_y_;
  if (left == cursor_->left && top == cursor_->top) return false;
  cursor_->left = left;
  cursor_->top = top;
  return true;
}

}  // namespace talvoro::x11
