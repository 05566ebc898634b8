#pragma once
// The window's one panel: the heading and the screen of the frame's phase, with the user's actions.
#include <optional>
#include <string>

#include "session/state.h"
#include "window/shell.h"

namespace karvelo::window {

void draw_central_panel(Phase phase, const std::string& computer_name, const std::optional<Instant>& deadline,
                        bool handshake_recent, const StateHandle& state, const StopFlag& stop_flag, std::string& code,
                        Frame& ctx);

void draw_working_row(Frame& ctx, std::string status);

void draw_finished_buttons(Frame& ctx, const StateHandle& state);

}  // namespace karvelo::window
