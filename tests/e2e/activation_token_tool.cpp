// Asks the Wayland compositor for an activation token, as a launcher or notification daemon does before
// it starts or wakes an app, and prints it: the tests hand it to the app to see that the window system
// lets the app's window take the focus with it.
//
//   lw_activation_token [APP_ID]    prints the token on one line; exit 1 without xdg-activation
#include <wayland-client.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "xdg-activation-v1-client.h"

namespace {

struct State {
  xdg_activation_v1* activation = nullptr;
  wl_seat* seat = nullptr;
  std::string token;
  bool done = false;
};

void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* state = static_cast<State*>(data);
  if (std::strcmp(interface, xdg_activation_v1_interface.name) == 0)
    state->activation =
        static_cast<xdg_activation_v1*>(wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
  else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !state->seat)
    state->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
}

void onGlobalRemove(void*, wl_registry*, uint32_t) {}

void onDone(void* data, xdg_activation_token_v1*, const char* token) {
  auto* state = static_cast<State*>(data);
  state->token = token;
  state->done = true;
}

const wl_registry_listener kRegistry = {onGlobal, onGlobalRemove};
const xdg_activation_token_v1_listener kToken = {onDone};

}  // namespace

int main(int argc, char** argv) {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::fprintf(stderr, "no Wayland display\n");
    return 1;
  }
  State state;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, &state);
  wl_display_roundtrip(display);
  if (!state.activation) {
    std::fprintf(stderr, "the compositor offers no xdg_activation_v1\n");
    return 1;
  }
  xdg_activation_token_v1* token = xdg_activation_v1_get_activation_token(state.activation);
  xdg_activation_token_v1_add_listener(token, &kToken, &state);
  if (argc > 1) xdg_activation_token_v1_set_app_id(token, argv[1]);
  xdg_activation_token_v1_commit(token);
  while (!state.done && wl_display_dispatch(display) >= 0) {
  }
  if (state.token.empty()) return 1;
  std::printf("%s\n", state.token.c_str());
  std::fflush(stdout);
  xdg_activation_token_v1_destroy(token);
  wl_display_disconnect(display);
  return 0;
}
