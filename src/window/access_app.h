#pragma once
// The application object the window keeps between frames, its creator and its per-frame update.
#include <string>

#include "session/state.h"
#include "window/shell.h"

namespace karvelo::window {


class AccessApp final : public App {
 public:
  AccessApp(StateHandle state, StopFlag stop_flag);
  ~AccessApp() override;
  AccessApp(const AccessApp&) = delete;
  AccessApp& operator=(const AccessApp&) = delete;
  void update(Frame& frame) override;

 private:
  StateHandle state_;
  StopFlag stop_flag_;
  std::string code_;
  bool closing_ = false;
};

// The creator handed to the window loop: light visuals, a new stop flag, the application object.
Creator create_app(StateHandle state);

}  // namespace karvelo::window
