#include "window/access_app.h"

#include <imgui.h>

#include <utility>

#include "window/screens.h"
#include "window/screens_logic.h"

namespace karvelo::window {

AccessApp::AccessApp(StateHandle state, StopFlag stop_flag)
    : state_(std::move(state)), stop_flag_(std::move(stop_flag)) {}

AccessApp::~AccessApp() {
  // The shared state first: the last holder frees it with its texts.
  state_.reset();
  stop_flag_.reset();
}

void AccessApp::update(Frame& frame) {
  FrameSnapshot snap = state_->snapshot();
  frame.note(frame_note(snap.phase, snap.handshake_recent));

  const CloseDecision close = decide_close(snap.phase, frame.close_requested(), closing_);
  if (close.cancel_close) frame.cancel_close();
  if (close.stop) stop_flag_->store(true);
  closing_ = close.closing;
  if (close.close_now) frame.close();

  // This frame's pace rests on the snapshot, not on what the panel may change while drawing.
  const bool working = std::holds_alternative<Working>(snap.phase);
  draw_central_panel(std::move(snap), state_, stop_flag_, code_, frame);
  if (working) frame.request_repaint_after(WORKING_REPAINT_INTERVAL);
}

Creator create_app(StateHandle state) {
  return [state = std::move(state)](CreationContext&) mutable -> std::unique_ptr<App> {
    ImGui::StyleColorsLight();
    return std::make_unique<AccessApp>(std::move(state), make_stop_flag());
  };
}

}  // namespace karvelo::window
