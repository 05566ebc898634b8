// The program's entry: the window's icon and options, the shared state, the start-up cleanup on a
// thread of its own, then the window loop on this thread until the window closes.
#include <cstdio>

#include "session/removal.h"
#include "session/state.h"
#include "window/access_app.h"
#include "window/icon.h"
#include "window/shell.h"
#include "window/threads.h"

int main() {
  using namespace karvelo;

  window::WindowOptions options;
  options.title = "Atrivo";
  options.inner_width = 460.0f;
  options.inner_height = 360.0f;
  options.resizable = false;
  options.icon = window::window_icon();  // a damaged icon means no icon, nothing else

  StateHandle state = make_state(SharedState{Working{"Verificando..."}, "", std::nullopt, false});

  window::spawn_detached_or_exit([cleanup_state = state]() mutable { cleanup_previous_run(std::move(cleanup_state)); });

  if (const auto ran = window::run_window("Atrivo", options, window::create_app(std::move(state))); !ran) {
    std::fprintf(stderr, "Error: %s\n", ran.error().c_str());
    return 1;
  }
  return 0;
}
