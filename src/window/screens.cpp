/*
 * Draws the panel anew each frame from a snapshot the panel owns, choosing the screen by the type
 * of its phase. User actions do not alter the snapshot: they change the shared phase, raise the
 * stop flag or ask the frame to close, and a later snapshot shows the result. Connecting hands the
 * typed code to a detached worker that shares the state and the stop flag with the window.
 */
#include "window/screens.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "session/worker.h"
#include "window/screens_logic.h"
#include "window/threads.h"
#include "window/toolkit.h"
#include "window/widgets.h"

namespace karvelo::window {

namespace {

constexpr float PANEL_ITEM_SPACING = 10;
constexpr float CODE_FIELD_WIDTH = 200;
constexpr Rgb ERROR_COLOUR{190, 30, 30};
constexpr Rgb CONNECTED_COLOUR{26, 127, 55};
constexpr Rgb WAITING_COLOUR{154, 103, 0};
constexpr Rgb END_FILL{190, 40, 40};
constexpr Rgb END_TEXT{255, 255, 255};

TextStyle sized(float size) { return TextStyle{.size = size}; }

void connect(std::string& code, const StateHandle& state, const StopFlag& stop_flag, Frame& ctx) {
  // A stop raised for an earlier session must not carry over, so the flag is lowered before the
  // new worker exists.
  stop_flag->store(false);
  // Takes its own copy of the code, which is why the field's text can be cleared next.
  WorkerArgs args{code, state, stop_flag, ctx.repaint_handle()};
  code.clear();
  // Set before the thread starts: done afterwards, it could overwrite a phase the worker had
  // already reported.
  set_phase(state, *args.ctx, Working{"Iniciando..."});
  spawn_detached_or_exit([args = std::move(args)]() mutable { worker_entry(std::move(args)); });
}

void draw_code_entry(std::optional<std::string> error, const StateHandle& state, const StopFlag& stop_flag,
                     std::string& code, Frame& ctx) {
  label("Digite o código de 6 dígitos que o técnico informou:");
  bool lost_focus = false;
  code_field("##code", code, "000000", CODE_CHAR_LIMIT, CODE_FIELD_WIDTH, TextStyle{.size = 30, .monospace = true},
             lost_focus);
  // The limit of 7 characters leaves room for one separator: "123-456" is filtered to "123456",
  // which is then ready.
  filter_code(code);
  // Enter counts only in the frame in which the field gives up focus, so a press made elsewhere
  // does not connect.
  const bool enter = lost_focus && ctx.enter_pressed();
  const bool ready = code_ready(code);
  const bool clicked = button(ctx, "  Conectar  ", sized(17), std::nullopt, ready);
  // Enter does not pass through the button, so readiness has to be tested here as well.
  if (ready && (clicked || enter)) connect(code, state, stop_flag, ctx);
  constexpr std::string_view notice =
      "O suporte terá acesso temporário a este computador pela rede (banco de dados e arquivos "
      "compartilhados). O programa não mostra a tela nem controla o mouse.";
  const TextStyle notice_style{.small = true};
  if (error) {
    // The message, from the server or the system, gets what the notice below leaves of the window.
    const float below = scaled(PANEL_ITEM_SPACING + 6) + label_height(notice, notice_style);
    // `below` mirrors the layout that follows: item spacing, the 6 of `space(6)` and the notice's
    // height. Change them together, or the message takes too much or too little room.
    label_within(*error, TextStyle{.colour = ERROR_COLOUR}, height_left() - below);
  }
  space(6);
  label(notice, notice_style);
}

void draw_connected(const FrameSnapshot& snap, const StopFlag& stop_flag, Frame& ctx) {
  if (snap.handshake_recent)
    label("● Conectado ao suporte", TextStyle{.size = 20, .colour = CONNECTED_COLOUR, .strong = true});
  else
    label("● Aguardando a conexão...", TextStyle{.size = 20, .colour = WAITING_COLOUR, .strong = true});
  label_line("Computador: " + snap.computer_name);  // the name comes from the server
  label("Tempo restante: " + time_text(remaining_seconds(snap.deadline, Clock::now())),
        TextStyle{.size = 18, .monospace = true});
  space(6);
  // Only raises the flag; this screen stays until a snapshot brings another phase.
  if (button(ctx, "  Encerrar agora  ", TextStyle{.size = 16, .colour = END_TEXT}, END_FILL)) stop_flag->store(true);
  label("Mantenha esta janela aberta durante o atendimento. Fechar a janela encerra o acesso.",
        TextStyle{.small = true});
  // The countdown moves only when a frame is drawn, so each frame asks for the next.
  ctx.request_repaint_after(CONNECTED_REPAINT_INTERVAL);
}

}  // namespace

void draw_working_row(Frame& ctx, std::string status) {
  const TextStyle text_style = sized(16);
  const float spinner_size = interactive_height();
  // As high as the taller of the two items, each of which is then placed by its own height.
  Row row(std::max(spinner_size, Row::label_height(text_style)));
  row.place(spinner_size);
  spinner(ctx, spinner_size);
  row.place(Row::label_height(text_style));
  label(status, text_style);
}

void draw_finished_buttons(Frame& ctx, const StateHandle& state) {
  const float height = Row::button_height({});
  Row row(height);
  row.place(height);
  if (button(ctx, "Fechar")) ctx.close();
  row.place(height);
  if (button(ctx, "Nova conexão")) {
    // set_phase takes the handle by reference, so without one the phase stays as it is.
    if (const RepaintHandle repaint = ctx.repaint_handle()) set_phase(state, *repaint, CodeEntry{});
  }
}

void draw_central_panel(FrameSnapshot snap, const StateHandle& state, const StopFlag& stop_flag, std::string& code,
                        Frame& ctx) {
  central_panel(PANEL_ITEM_SPACING, [&] {
    space(8);
    label("Conexão com o Atrivo", TextStyle{.strong = true, .heading = true});
    space(4);
    // The phase is visited by mutable reference so that its texts can be moved out. The connected
    // screen reads the whole snapshot instead, and nothing has been moved from it on that path.
    std::visit(
        [&](auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, CodeEntry>) {
            draw_code_entry(std::move(p.error), state, stop_flag, code, ctx);
          } else if constexpr (std::is_same_v<P, Working>) {
            space(30);
            draw_working_row(ctx, std::move(p.status));
          } else if constexpr (std::is_same_v<P, Connected>) {
            draw_connected(snap, stop_flag, ctx);
          } else {
            // Takes whatever phase is left, so a new phase type without a `message` would fail to
            // compile here until it gets its own branch.
            label(p.message, sized(16));
            space(8);
            draw_finished_buttons(ctx, state);
          }
        },
        snap.phase);
  });
}

}  // namespace karvelo::window
