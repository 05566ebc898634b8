// The four screens as they are drawn: one frame at a time, headless (Dear ImGui without a renderer),
// through the application object's own update, read back from the widgets' record of what they drew
// (texts, fonts, sizes, colours, fills, places) and checked against one table of expected screens.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "window/access_app.h"
#include "window/drawn.h"
#include "window/text_bounds.h"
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
    // No renderer: the texture is a name, and the atlas's pixels go as after a real upload.
    rebuilt_ = false;
    prepare_fonts([this] {
      rebuilt_ = true;
      ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(std::intptr_t{1}));
    });
    ImGui::NewFrame();
    app_->update(frame_);
    ImGui::Render();
    return drawn_items();
  }

  HeadlessFrame& last_frame() { return frame_; }
  // Whether the atlas was built anew (and uploaded) before the last frame.
  bool rebuilt() const { return rebuilt_; }
  const StateHandle& state() const { return state_; }

 private:
  StateHandle state_;
  HeadlessFrame frame_;
  std::unique_ptr<App> app_;
  bool rebuilt_ = false;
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

std::vector<Item> connected(bool handshake, const std::string& name = "Escritório-Ж€ș") {
  return {
      heading(),
      handshake ? Item{Drawn::Label, "● Conectado ao suporte", Face::SansBold, 20, Rgb{26, 127, 55}, {}, true, 14}
                : Item{Drawn::Label, "● Aguardando a conexão...", Face::SansBold, 20, Rgb{154, 103, 0}, {}, true, 14},
      {Drawn::Label, "Computador: " + name, Face::Sans, 15, THEME_TEXT, {}, true, 10},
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
  bool grows_atlas = false;  // its texts bring characters beyond the first glyphs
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
      {"ConnectedWaiting", {Connected{}, "Escritório-Ж€ș", deadline, false}, connected(false), 500ms, true},
      {"ConnectedHandshake", {Connected{}, "Escritório-Ж€ș", deadline, true}, connected(true), 500ms, true},
      {"ConnectedLatinName", {Connected{}, "RECEPÇÃO-01", deadline, true}, connected(true, "RECEPÇÃO-01"), 500ms},
      // No embedded font has these (a CJK ideograph, a character beyond 16 bits): U+FFFD stands in.
      {"ConnectedUnknownCharacters", {Connected{}, "PC-中-\U0001F600", deadline, true},
       connected(true, "PC-\uFFFD-\uFFFD"), 500ms, true},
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
  // The usual texts need no more than the first glyphs: no rebuild, no second upload.
  EXPECT_EQ(window.rebuilt(), screen.grows_atlas);
  EXPECT_FALSE(fonts_pending());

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

// Texts from outside of any length and with any characters: each is drawn within the window (the name
// on one line, shortened with "…"; a message wrapped and cut), and the screen's other items are all
// there, unchanged, inside the window too.
struct Hostile {
  const char* name;
  SharedState state;
  std::vector<Item> items;  // the screen as usual; the outside text's item is checked by `check`
  std::size_t outside;      // its index
  std::function<void(const DrawnItem&)> check;
};

std::ostream& operator<<(std::ostream& out, const Hostile& h) { return out << h.name; }

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::vector<Hostile> hostile_texts() {
  const auto deadline = Clock::now() + 3661s + 500ms;
  const auto one_line_shortened = [](const std::string& start) {
    return [start](const DrawnItem& d) {
      EXPECT_EQ(d.text.rfind(start, 0), 0u) << d.text;
      EXPECT_TRUE(ends_with(d.text, "…")) << d.text;
      EXPECT_EQ(d.text.find('\n'), std::string::npos) << d.text;
      EXPECT_FLOAT_EQ(d.height, 15.0f) << "one line";
    };
  };
  const auto one_line = [](const std::string& whole) {
    return [whole](const DrawnItem& d) {
      EXPECT_EQ(d.text, whole);
      EXPECT_FLOAT_EQ(d.height, 15.0f) << "one line";
    };
  };
  const auto cut_message = [](const std::string& start) {
    return [start](const DrawnItem& d) {
      EXPECT_EQ(d.text.rfind(start, 0), 0u) << d.text;
      EXPECT_TRUE(ends_with(d.text, "…")) << d.text;
      EXPECT_GT(std::count(d.text.begin(), d.text.end(), '\n'), 1) << "wrapped";
    };
  };
  const std::string long_word = repeated("W", 20000);
  const std::string long_words = repeated("erro ", 4000);
  const std::string breaks = "PC" + repeated("\n", 20) + "FIM";
  auto connected_with = [&](const std::string& name) { return SharedState{Connected{}, name, deadline, false}; };
  auto refused_with = [&](const std::string& erro) { return SharedState{CodeEntry{erro}, "", std::nullopt, false}; };
  return {
      {"NameOf20000Characters", connected_with(long_word), connected(false), 2,
       one_line_shortened("Computador: WWWW")},
      {"NameWithTwentyLineBreaks", connected_with(breaks), connected(false), 2,
       one_line("Computador: PC" + repeated(" ", 20) + "FIM")},
      {"NameWithControlCharacters", connected_with("PC\x01\t\x7F\xC2\x85\xC2\x9B-1"), connected(false), 2,
       one_line("Computador: PC\uFFFD \uFFFD \uFFFD-1")},
      {"ErrorOf20000Characters", refused_with(long_word), code_entry(long_word), 4, cut_message("WWWW")},
      {"ErrorOf4000Words", refused_with(long_words), code_entry(long_words), 4, cut_message("erro erro")},
      {"ErrorWithTwentyLineBreaks", refused_with(repeated("linha\r\n", 20)), code_entry(""), 4,
       cut_message("linha\nlinha\n")},
  };
}

class HostileTexts : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileTexts, StayWithinTheWindowAndLeaveTheScreenWhole) {
  const Hostile& h = GetParam();
  HeadlessWindow window(h.state);
  window.frame();
  window.frame();
  const auto drawn = window.frame();
  EXPECT_FALSE(fonts_pending());
  ASSERT_EQ(drawn.size(), h.items.size());
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    const DrawnItem& d = drawn[i];
    SCOPED_TRACE("item " + std::to_string(i));
    EXPECT_EQ(d.kind, h.items[i].kind);
    if (i == h.outside)
      h.check(d);
    else
      EXPECT_EQ(d.text, h.items[i].text);
    EXPECT_GE(d.x, 0.0f);
    EXPECT_GE(d.y, 0.0f);
    EXPECT_LE(d.x + d.width, WIDTH);
    EXPECT_LE(d.y + d.height, HEIGHT);
  }
  // Dear ImGui's 16-bit indices hold what the window shows.
  const ImDrawData* data = ImGui::GetDrawData();
  ASSERT_NE(data, nullptr);
  for (int i = 0; i < data->CmdListsCount; ++i) EXPECT_LT(data->CmdLists[i]->VtxBuffer.Size, 65536);
}

INSTANTIATE_TEST_SUITE_P(Window, HostileTexts, ::testing::ValuesIn(hostile_texts()),
                         [](const ::testing::TestParamInfo<Hostile>& p) { return std::string(p.param.name); });

// A server that sends a new name with new characters every time cannot grow the atlas without bound:
// past the limit, new characters show as U+FFFD, and the screen stays whole.
TEST(Screens, TheAtlasGrowsOnlyUpToItsLimit) {
  HeadlessWindow window({Connected{}, "", Clock::now() + 1h, true});
  std::size_t names = 0;
  std::string last_shown;
  // Greek, Cyrillic, Armenian, Hebrew, Latin Extended Additional, symbols and more: 40 new ones a name.
  for (char32_t c = 0x0100; c < 0x2800; names++) {
    std::u32string name;
    for (; name.size() < 40 && c < 0x2800; ++c) name.push_back(c);
    window.state()->write_quietly({.computer_name = encode(name)});
    window.frame();
    const auto drawn = window.frame();
    ASSERT_EQ(drawn.size(), 6u);
    last_shown = drawn[2].text;
  }
  ASSERT_GT(names, 100u);
  const ImFont* body = font(Face::Sans, BODY_SIZE);
  EXPECT_LE(static_cast<std::size_t>(body->Glyphs.Size), 95 + 30 + MAX_GROWN_GLYPHS);
  EXPECT_NE(last_shown.find("\uFFFD"), std::string::npos) << "the last names came past the limit";
}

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
