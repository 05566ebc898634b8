// The four screens as they are drawn: one frame at a time, headless (Dear ImGui without a renderer),
// through the application object's own update, read back from the widgets' record of what they drew
// (texts, fonts, sizes, colours, fills, places) and checked against one table of expected screens.
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "window/access_app.h"
#include "window/drawn.h"
#include "window/toolkit.h"

namespace karvelo::window {
namespace {

using namespace std::chrono_literals;

constexpr float WIDTH = 460, HEIGHT = 360;
constexpr Rgb THEME_TEXT{0, 0, 0};  // the light theme's text colour

class NoRepaint : public Repaint {
 public:
  void request_repaint() override {}
};

// What a frame asked of the window, and the input it reports.
class HeadlessFrame final : public Frame, public CreationContext {
 public:
  bool close_requested() const override { return false; }
  void cancel_close() override {}
  void close() override { closed = true; }
  bool enter_pressed() const override { return false; }
  void request_repaint_after(std::chrono::milliseconds delay) override {
    if (!repaint_after || delay < *repaint_after) repaint_after = delay;
  }
  RepaintHandle repaint_handle() override { return repaint_; }
  void note(std::string_view) override {}

  std::optional<std::chrono::milliseconds> repaint_after;
  bool closed = false;

 private:
  RepaintHandle repaint_ = std::make_shared<NoRepaint>();
};

struct Pointer {
  float x = -1, y = -1;
  bool down = false;
};

// The program's window without a display: its Dear ImGui setup and fonts, its application object.
class HeadlessWindow {
 public:
  explicit HeadlessWindow(SharedState initial) : state_(make_state(std::move(initial))) {
    ImGui::CreateContext();
    setup_imgui(1.0f);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(WIDTH, HEIGHT);
    io.KeyMap[ImGuiKey_Space] = 32;  // keyboard navigation wants it mapped
    io.Fonts->Build();
    app_ = create_app(state_)(frame_);
  }
  ~HeadlessWindow() {
    app_.reset();
    ImGui::DestroyContext();
  }
  HeadlessWindow(const HeadlessWindow&) = delete;
  HeadlessWindow& operator=(const HeadlessWindow&) = delete;

  // Draws one frame; what it drew.
  std::vector<DrawnItem> frame(Pointer pointer = {}) {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.0f / 60.0f;
    io.MousePos = ImVec2(pointer.x, pointer.y);
    io.MouseDown[0] = pointer.down;
    frame_.repaint_after.reset();
    ImGui::NewFrame();
    app_->update(frame_);
    ImGui::Render();
    return drawn_items();
  }

  HeadlessFrame& last_frame() { return frame_; }
  const StateHandle& state() const { return state_; }

 private:
  StateHandle state_;
  HeadlessFrame frame_;
  std::unique_ptr<App> app_;
};

// One expected item. `gap`: pixels from the bottom of the item before (from the window's top for the
// first); an item in the same row as the one before is centred on it instead, right of it.
struct Item {
  Drawn kind;
  std::string text;
  Face face;
  float size;
  Rgb colour = THEME_TEXT;
  std::optional<Rgb> fill = std::nullopt;
  bool enabled = true;
  std::optional<float> gap = std::nullopt;
  bool same_row = false;
};

Item heading() { return {Drawn::Label, "Conexão com o Atrivo", Face::SansBold, 20, THEME_TEXT, {}, true, 16}; }

const std::string NOTICE =
    "O suporte terá acesso temporário a este computador pela rede (banco de dados e arquivos compartilhados). "
    "O programa não mostra a tela nem controla o mouse.";
const std::string KEEP_OPEN = "Mantenha esta janela aberta durante o atendimento. Fechar a janela encerra o acesso.";

std::vector<Item> code_entry(std::optional<std::string> error) {
  std::vector<Item> items{
      heading(),
      {Drawn::Label, "Digite o código de 6 dígitos que o técnico informou:", Face::Sans, 15, THEME_TEXT, {}, true, 14},
      {Drawn::Field, "000000", Face::Mono, 30, THEME_TEXT, {}, true, 10},
      {Drawn::Button, "  Conectar  ", Face::Sans, 17, THEME_TEXT, {}, false, 10},
  };
  if (error) items.push_back({Drawn::Label, *error, Face::Sans, 15, Rgb{190, 30, 30}, {}, true, 10});
  items.push_back({Drawn::Label, NOTICE, Face::Sans, 12, THEME_TEXT, {}, true, 16});
  return items;
}

std::vector<Item> connected(bool handshake) {
  return {
      heading(),
      handshake ? Item{Drawn::Label, "● Conectado ao suporte", Face::SansBold, 20, Rgb{26, 127, 55}, {}, true, 14}
                : Item{Drawn::Label, "● Aguardando a conexão...", Face::SansBold, 20, Rgb{154, 103, 0}, {}, true, 14},
      {Drawn::Label, "Computador: Escritório-Ç", Face::Sans, 15, THEME_TEXT, {}, true, 10},
      {Drawn::Label, "Tempo restante: 1:01:01", Face::Mono, 18, THEME_TEXT, {}, true, 10},
      {Drawn::Button, "  Encerrar agora  ", Face::Sans, 16, Rgb{255, 255, 255}, Rgb{190, 40, 40}, true, 16},
      {Drawn::Label, KEEP_OPEN, Face::Sans, 12, THEME_TEXT, {}, true, 10},
  };
}

struct Screen {
  const char* name;
  SharedState state;
  std::vector<Item> items;
  std::optional<std::chrono::milliseconds> repaint_after;  // the soonest timed frame the screen asks for
};

std::ostream& operator<<(std::ostream& out, const Screen& s) { return out << s.name; }

std::vector<Screen> screens() {
  // A little beyond 1:01:01, so that the frame, a moment later, still shows it.
  const auto deadline = Clock::now() + 3661s + 500ms;
  const std::string finished = "Acesso encerrado por você.\nA conexão foi desfeita e o firewall voltou ao normal.";
  return {
      {"CodeEntry", {CodeEntry{}, "", std::nullopt, false}, code_entry(std::nullopt), std::nullopt},
      {"CodeEntryWithError",
       {CodeEntry{"Código inválido ou já utilizado."}, "", std::nullopt, false},
       code_entry("Código inválido ou já utilizado."),
       std::nullopt},
      {"CodeEntryWithEmptyError", {CodeEntry{""}, "", std::nullopt, false}, code_entry(""), std::nullopt},
      {"Working",
       {Working{"Verificando..."}, "", std::nullopt, false},
       {heading(), {Drawn::Spinner, "", Face::Sans, 15, THEME_TEXT, {}, true, 44},
        {Drawn::Label, "Verificando...", Face::Sans, 16, THEME_TEXT, {}, true, std::nullopt, true}},
       16ms},
      {"ConnectedWaiting", {Connected{}, "Escritório-Ç", deadline, false}, connected(false), 500ms},
      {"ConnectedHandshake", {Connected{}, "Escritório-Ç", deadline, true}, connected(true), 500ms},
      {"Finished",
       {Finished{finished}, "PC", deadline, true},
       {heading(), {Drawn::Label, finished, Face::Sans, 16, THEME_TEXT, {}, true, 14},
        {Drawn::Button, "Fechar", Face::Sans, 15, THEME_TEXT, {}, true, 18},
        {Drawn::Button, "Nova conexão", Face::Sans, 15, THEME_TEXT, {}, true, std::nullopt, true}},
       std::nullopt},
  };
}

class Screens : public ::testing::TestWithParam<Screen> {};

TEST_P(Screens, DrawTheirTable) {
  const Screen& screen = GetParam();
  HeadlessWindow window(screen.state);
  // Texts may bring characters the atlas gains for the next frame; the second frame shows them.
  window.frame();
  const auto drawn = window.frame();

  ASSERT_EQ(drawn.size(), screen.items.size());
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    const DrawnItem& d = drawn[i];
    const Item& e = screen.items[i];
    SCOPED_TRACE("item " + std::to_string(i) + " \"" + e.text + "\"");
    EXPECT_EQ(d.kind, e.kind);
    EXPECT_EQ(d.text, e.text);
    EXPECT_EQ(d.face, e.face);
    EXPECT_FLOAT_EQ(d.size, e.size);
    EXPECT_EQ(d.colour, e.colour);
    EXPECT_EQ(d.fill, e.fill);
    EXPECT_EQ(d.enabled, e.enabled);
    if (e.fill) {
      EXPECT_EQ(d.background, e.fill);
    }
    if (e.same_row) {
      ASSERT_GT(i, 0u);
      const DrawnItem& before = drawn[i - 1];
      EXPECT_FLOAT_EQ(d.y + d.height / 2, before.y + before.height / 2) << "centred on the row";
      EXPECT_GT(d.x, before.x + before.width);
    } else if (e.gap) {
      const float above = i == 0 ? 0.0f : drawn[i - 1].y + drawn[i - 1].height;
      EXPECT_FLOAT_EQ(d.y - above, *e.gap);
    }
    // Everything lies inside the window.
    EXPECT_GE(d.x, 0.0f);
    EXPECT_GE(d.y, 0.0f);
    EXPECT_LE(d.x + d.width, WIDTH);
    EXPECT_LE(d.y + d.height, HEIGHT);
  }
  EXPECT_EQ(window.last_frame().repaint_after, screen.repaint_after);
}

INSTANTIATE_TEST_SUITE_P(Window, Screens, ::testing::ValuesIn(screens()),
                         [](const ::testing::TestParamInfo<Screen>& p) { return std::string(p.param.name); });

// The end button keeps its fill under the pointer and while pressed.
TEST(Screens, EndButtonKeepsItsFill) {
  HeadlessWindow window({Connected{}, "PC", Clock::now() + 1h, true});
  window.frame();
  const auto first = window.frame();
  const DrawnItem* end = nullptr;
  for (const auto& d : first)
    if (d.text == "  Encerrar agora  ") end = &d;
  ASSERT_NE(end, nullptr);
  const Pointer over{end->x + end->width / 2, end->y + end->height / 2, false};
  const Pointer pressed{over.x, over.y, true};
  for (const Pointer& p : {over, over, pressed, pressed}) {
    const auto drawn = window.frame(p);
    ASSERT_EQ(drawn.size(), first.size());
    for (const auto& d : drawn) {
      if (d.text == "  Encerrar agora  ") {
        EXPECT_EQ(d.background, (Rgb{190, 40, 40})) << (p.down ? "pressed" : "hovered");
      }
    }
  }
}

}  // namespace
}  // namespace karvelo::window
