#pragma once

#include <webkit2/webkit2.h>

#include "gobject_ref.h"

namespace lw::gtk {

// Back and forward swipes come only from touchpads and touchscreens, and while the gestures are on
// WebKitGTK keeps a picture of the page for every history entry: a few MiB each, up to 400 MiB in all,
// in ordinary memory. So a view's gestures are on only while such a device is plugged in, and follow
// the seat as devices come and go.
class SwipeGestures {
 public:
  explicit SwipeGestures(WebKitSettings* settings);
  ~SwipeGestures();
  SwipeGestures(const SwipeGestures&) = delete;
  SwipeGestures& operator=(const SwipeGestures&) = delete;

  // Whether any device of the seat, other than `leaving`, can make a swipe.
  static bool seatCanSwipe(GdkSeat* seat, GdkDevice* leaving = nullptr);

 private:
  static void onDevicesChanged(GdkSeat* seat, GdkDevice* device, gpointer self);
  static void onDeviceRemoved(GdkSeat* seat, GdkDevice* device, gpointer self);
  void follow(bool canSwipe);

  GRef<WebKitSettings> settings_;
  GRef<GdkSeat> seat_;
};

}  // namespace lw::gtk
