/*
 * Turns WebKit's back and forward gestures on or off to match the seat's devices. The constructor
 * sets the first state, then each device signal scans the seat again, so no device count has to be
 * kept.
 */
#include "swipe_gestures.h"

namespace lw::gtk {

SwipeGestures::SwipeGestures(WebKitSettings* settings) : settings_(GRef<WebKitSettings>::retain(settings)) {
  GdkDisplay* display = gdk_display_get_default();
  if (GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr) {
    seat_ = GRef<GdkSeat>::retain(seat);
    g_signal_connect(seat, "device-added", G_CALLBACK(onDevicesChanged), this);
    g_signal_connect(seat, "device-removed", G_CALLBACK(onDeviceRemoved), this);
  }
  // The signals report only later changes, so the present devices are checked here; without a
  // display or seat the gestures go off.
  follow(seat_ && seatCanSwipe(seat_.get()));
}

SwipeGestures::~SwipeGestures() {
  // The handlers hold a bare pointer to this object, and the seat can outlive it.
  if (seat_) g_signal_handlers_disconnect_by_data(seat_.get(), this);
}

bool SwipeGestures::seatCanSwipe(GdkSeat* seat, GdkDevice* leaving) {
  GList* devices = gdk_seat_get_slaves(
      seat, static_cast<GdkSeatCapabilities>(GDK_SEAT_CAPABILITY_POINTER | GDK_SEAT_CAPABILITY_TOUCH));
  bool canSwipe = false;
  for (GList* item = devices; item && !canSwipe; item = item->next) {
    auto* device = static_cast<GdkDevice*>(item->data);
    // A mouse has the pointer capability too, so only the source tells it from a touchpad.
    const GdkInputSource source = gdk_device_get_source(device);
    canSwipe = device != leaving && (source == GDK_SOURCE_TOUCHPAD || source == GDK_SOURCE_TOUCHSCREEN);
  }
  // Frees the list alone; the devices belong to the seat.
  g_list_free(devices);
  return canSwipe;
}

void SwipeGestures::onDevicesChanged(GdkSeat* seat, GdkDevice*, gpointer self) {
  static_cast<SwipeGestures*>(self)->follow(seatCanSwipe(seat));
}

// The seat may still list the device while it announces its removal.
void SwipeGestures::onDeviceRemoved(GdkSeat* seat, GdkDevice* device, gpointer self) {
  static_cast<SwipeGestures*>(self)->follow(seatCanSwipe(seat, device));
}

void SwipeGestures::follow(bool canSwipe) {
  // With a touchpad present, adding a touchscreen writes nothing.
  if (static_cast<bool>(webkit_settings_get_enable_back_forward_navigation_gestures(settings_.get())) !=
      canSwipe)
    webkit_settings_set_enable_back_forward_navigation_gestures(settings_.get(), canSwipe);
}

}  // namespace lw::gtk
