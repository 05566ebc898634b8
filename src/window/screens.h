#pragma once
// The window's one panel: the heading and the screen of the frame's phase, with the user's actions.
#include <string>

#include "session/state.h"
#include "window/shell.h"

namespace karvelo::window {

// What one frame shows: the four fields, copied out of the shared state under its lock.
using FrameSnapshot = SharedState;

// Takes the frame's snapshot whole; the drawing may use up the texts of its phase.
void draw_central_panel(FrameSnapshot snap, const StateHandle& state, const StopFlag& stop_flag, std::string& code,
                        Frame& ctx);

void draw_working_row(Frame& ctx, std::string status);

void draw_finished_buttons(Frame& ctx, const StateHandle& state);

}  // namespace karvelo::window
