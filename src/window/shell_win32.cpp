// The window shell on Win32 and Direct3D 11 with Dear ImGui's backends for both. The only file that
// knows the window messages or Direct3D.
#include "platform/win32.h"

#include <d3d11.h>
#include <dxgi.h>
#include <imgui.h>
#include <backends/imgui_impl_dx11.h>
#include <backends/imgui_impl_win32.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "platform/wide.h"
#include "window/frame_log.h"
#include "window/pacing.h"
#include "window/shell.h"
#include "window/toolkit.h"

// Declared by the backend's header only behind a guard, so that it needs no <windows.h>.
extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

namespace karvelo::window {

namespace {

using Clock = std::chrono::steady_clock;

constexpr UINT ICON_GROUP_ID = 1;  // the executable's icon group (resources/atrivo.rc)

// One reference of a COM object, released when the value goes.
template <class T>
class Com {
 public:
  Com() = default;
  ~Com() { reset(); }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** put() {
    reset();
    return &p_;
  }
  void reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

std::string hex(unsigned long value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", value);
  return text;
}

Failure last_error(const std::string& what) {
  return Failure{what + " (Windows error " + std::to_string(::GetLastError()) + ")"};
}

// Pixels of the options' icon as a Windows icon, for an executable without the icon resource.
HICON icon_from_rgba(const IconImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
    return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = image.width;
  header.bV5Height = -image.height;  // rows from the top
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP colour = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (colour == nullptr) return nullptr;
  auto* out = static_cast<unsigned char*>(bits);
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 2];
    out[i + 1] = image.rgba[i + 1];
    out[i + 2] = image.rgba[i];
    out[i + 3] = image.rgba[i + 3];
  }
  HBITMAP mask = ::CreateBitmap(image.width, image.height, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = colour;
  info.hbmMask = mask;
  HICON icon = ::CreateIconIndirect(&info);
  ::DeleteObject(colour);
  if (mask != nullptr) ::DeleteObject(mask);
  return icon;
}

// The icon of the given system size: from the executable's resources, else from the pixels.
HICON load_icon(HINSTANCE instance, const IconImage& image, int metric) {
  const int edge = ::GetSystemMetrics(metric);
  if (HANDLE icon = ::LoadImageW(instance, MAKEINTRESOURCEW(ICON_GROUP_ID), IMAGE_ICON, edge, edge, LR_DEFAULTCOLOR))
    return static_cast<HICON>(icon);
  return icon_from_rgba(image);
}

// The outer size of a window whose client area is `width` × `height` at `dpi`. The per-DPI call
// exists from Windows 10 1607 on; before it the system's own DPI is the only one.
SIZE outer_size(int width, int height, DWORD style, DWORD ex_style, UINT dpi) {
  RECT rect{0, 0, width, height};
  using AdjustForDpi = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  static const auto adjust_for_dpi = reinterpret_cast<AdjustForDpi>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
  if (adjust_for_dpi == nullptr || !adjust_for_dpi(&rect, style, FALSE, ex_style, dpi))
    ::AdjustWindowRectEx(&rect, style, FALSE, ex_style);
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

// A key message held back for Dear ImGui until a frame has seen the press.
struct HeldKey {
  UINT msg;
  WPARAM wparam;
  LPARAM lparam;
};

class Win32Shell final : public Frame, public CreationContext {
 public:
  ~Win32Shell() override;
  Result<void> run(const std::string& app_name, const WindowOptions& options, Creator& creator);

  // Frame
  bool close_requested() const override { return close_requested_; }
  void cancel_close() override { should_close_ = false; }
  void close() override { should_close_ = true; }
  bool enter_pressed() const override { return keys_.enter_this_frame(); }
  void request_repaint_after(std::chrono::milliseconds delay) override { pacer_.request_after(delay); }
  RepaintHandle repaint_handle() override { return waker_; }
  void note(std::string_view word) override { note_.assign(word); }

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT msg, WPARAM wparam, LPARAM lparam);
  Result<void> make_window(const std::string& app_name, const WindowOptions& options);
  Result<void> make_device();
  bool make_render_target();
  bool pump();  // false once the thread was told to quit or the window is gone
  bool wait_for_work();
  Result<void> frame(App& app);

  HINSTANCE instance_ = ::GetModuleHandleW(nullptr);
  std::wstring class_name_;
  HWND hwnd_ = nullptr;
  HICON big_icon_ = nullptr;
  HICON small_icon_ = nullptr;
  HANDLE wake_event_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>([event = wake_event_] { ::SetEvent(event); });
  Com<ID3D11Device> device_;
  Com<ID3D11DeviceContext> context_;
  Com<IDXGISwapChain> swap_chain_;
  Com<ID3D11RenderTargetView> target_;
  FramePacer pacer_;
  HeldKeyReleases<HeldKey> keys_;
  bool should_close_ = false;
  bool close_requested_ = false;
  bool resized_ = false;
  bool imgui_ready_ = false;
  bool destroyed_ = false;
  std::optional<float> new_scale_;
  std::string note_;
#ifdef KARVELO_TEST_HOOKS
  FrameLog log_;
#endif
};

Win32Shell::~Win32Shell() {
  waker_->shut_down();  // no wake after the event is gone
  target_.reset();
  swap_chain_.reset();
  context_.reset();
  device_.reset();
  if (hwnd_ != nullptr && !destroyed_) ::DestroyWindow(hwnd_);
  if (!class_name_.empty()) ::UnregisterClassW(class_name_.c_str(), instance_);
  if (big_icon_ != nullptr) ::DestroyIcon(big_icon_);
  if (small_icon_ != nullptr) ::DestroyIcon(small_icon_);
  if (wake_event_ != nullptr) ::CloseHandle(wake_event_);
}

LRESULT CALLBACK Win32Shell::window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* shell = reinterpret_cast<Win32Shell*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (shell == nullptr || shell->hwnd_ != hwnd) return ::DefWindowProcW(hwnd, msg, wparam, lparam);
  return shell->handle(msg, wparam, lparam);
}

LRESULT Win32Shell::handle(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      pacer_.input();
      if ((lparam & (LPARAM{1} << 30)) == 0)  // not a repeat
        keys_.pressed(static_cast<int>(wparam), wparam == VK_RETURN);
      break;
    case WM_KEYUP:
    case WM_SYSKEYUP:
      pacer_.input();
      if (keys_.hold(static_cast<int>(wparam), {msg, wparam, lparam})) return 0;  // handed on after the next frame
      break;
    case WM_CHAR:
    case WM_MOUSEMOVE:
    case WM_MOUSELEAVE:
    case WM_LBUTTONDOWN: case WM_LBUTTONDBLCLK: case WM_LBUTTONUP:
    case WM_RBUTTONDOWN: case WM_RBUTTONDBLCLK: case WM_RBUTTONUP:
    case WM_MBUTTONDOWN: case WM_MBUTTONDBLCLK: case WM_MBUTTONUP:
    case WM_XBUTTONDOWN: case WM_XBUTTONDBLCLK: case WM_XBUTTONUP:
    case WM_MOUSEWHEEL: case WM_MOUSEHWHEEL:
    case WM_SETFOCUS: case WM_KILLFOCUS:
      pacer_.input();
      break;
    case WM_PAINT:
      // Validated here, drawn in the loop's next frame; an invalid region would bring WM_PAINT forever.
      ::ValidateRect(hwnd_, nullptr);
      pacer_.repaint();
      return 0;
    case WM_ERASEBKGND:
      return 1;  // the frame covers all of it
    case WM_SIZE:
      if (wparam != SIZE_MINIMIZED) resized_ = true;
      pacer_.repaint();
      return 0;
    case WM_DPICHANGED: {
      // Another monitor's scale: the suggested rectangle keeps the window's logical size; fonts and
      // sizes follow in the next frame.
      const auto* rect = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(hwnd_, nullptr, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      new_scale_ = static_cast<float>(HIWORD(wparam)) / USER_DEFAULT_SCREEN_DPI;
      pacer_.repaint();
      return 0;
    }
    case WM_CLOSE:
      // A request, not the close itself: the next frame decides, and the loop closes the window.
      should_close_ = true;
      pacer_.repaint();
      return 0;
    case WM_SYSCOMMAND:
      if ((wparam & 0xFFF0) == SC_KEYMENU) return 0;  // no window menu on Alt: the window has no menu
      break;
    case WM_DESTROY:
      // Only the loop's end destroys the window; should anything else, the loop ends with it.
      destroyed_ = true;
      return 0;
    default:
      break;
  }
  if (imgui_ready_ && ImGui_ImplWin32_WndProcHandler(hwnd_, msg, wparam, lparam) != 0) return 1;
  return ::DefWindowProcW(hwnd_, msg, wparam, lparam);
}

Result<void> Win32Shell::make_window(const std::string& app_name, const WindowOptions& options) {
  if (wake_event_ == nullptr) return last_error("the window's wake-up event could not be made");
  if (options.icon) {
    big_icon_ = load_icon(instance_, *options.icon, SM_CXICON);
    small_icon_ = load_icon(instance_, *options.icon, SM_CXSMICON);
  }
  class_name_ = wide_from_utf8(app_name);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance_;
  window_class.hIcon = big_icon_;
  window_class.hIconSm = small_icon_;
  window_class.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  window_class.lpszClassName = class_name_.c_str();
  if (::RegisterClassExW(&window_class) == 0) {
    class_name_.clear();
    return last_error("the window class could not be registered");
  }

  // No sizing border and no maximize box unless the window may be resized.
  DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  if (options.resizable) style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
  const DWORD ex_style = 0;
  const std::wstring title = wide_from_utf8(options.title);
  // Made hidden first: its monitor's scale is known only once it exists.
  hwnd_ = ::CreateWindowExW(ex_style, class_name_.c_str(), title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                            CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance_, this);
  if (hwnd_ == nullptr) return last_error("the window could not be made");

  const float scale = ImGui_ImplWin32_GetDpiScaleForHwnd(hwnd_);
  const auto dpi = static_cast<UINT>(std::lround(scale * USER_DEFAULT_SCREEN_DPI));
  const SIZE outer = outer_size(static_cast<int>(std::lround(options.inner_width * scale)),
                                static_cast<int>(std::lround(options.inner_height * scale)), style, ex_style, dpi);
  ::SetWindowPos(hwnd_, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  new_scale_ = scale;
  return {};
}

Result<void> Win32Shell::make_device() {
  DXGI_SWAP_CHAIN_DESC desc{};
  desc.BufferCount = 2;
  desc.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  desc.OutputWindow = hwnd_;
  desc.SampleDesc.Count = 1;
  desc.Windowed = TRUE;
  desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1, D3D_FEATURE_LEVEL_10_0};
  // The graphics card first; where it has no usable driver, WARP, Windows' software renderer.
  HRESULT result = E_FAIL;
  for (const D3D_DRIVER_TYPE driver : {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}) {
    D3D_FEATURE_LEVEL level{};
    result = ::D3D11CreateDeviceAndSwapChain(nullptr, driver, nullptr, 0, levels, static_cast<UINT>(std::size(levels)),
                                             D3D11_SDK_VERSION, &desc, swap_chain_.put(), device_.put(), &level,
                                             context_.put());
    if (SUCCEEDED(result)) break;
  }
  if (FAILED(result))
    return Failure{"Direct3D 11 could not be started (HRESULT " + hex(static_cast<unsigned long>(result)) + ")"};
  if (!make_render_target()) return Failure{"the Direct3D 11 render target could not be made"};
  return {};
}

bool Win32Shell::make_render_target() {
  target_.reset();
  Com<ID3D11Texture2D> back;
  if (FAILED(swap_chain_->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(back.put())))) return false;
  return SUCCEEDED(device_->CreateRenderTargetView(back.get(), nullptr, target_.put()));
}

bool Win32Shell::pump() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      ::PostQuitMessage(static_cast<int>(msg.wParam));  // for whoever runs the thread's loop after us
      return false;
    }
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  return !destroyed_;
}

bool Win32Shell::wait_for_work() {
  for (;;) {
    if (!pump()) return false;
    if (waker_->take_pending()) pacer_.repaint();
    const auto sleep = pacer_.sleep_for();
    if (sleep && *sleep == Clock::duration::zero()) return true;
    DWORD timeout = INFINITE;
    if (sleep) {
      // Rounded up: waking a little early would only wait again for nothing.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*sleep).count();
      timeout = static_cast<DWORD>(std::clamp<long long>(ms, 1, 24LL * 3600 * 1000));
    }
    // Wakes on a message, on the repaint event, or when the next timed frame is due.
    ::MsgWaitForMultipleObjectsEx(1, &wake_event_, timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
}

Result<void> Win32Shell::frame(App& app) {
  if (waker_->take_pending()) pacer_.repaint();
  pacer_.frame_started();
  keys_.frame_started();
  close_requested_ = should_close_;
  note_.clear();

  if (resized_) {
    resized_ = false;
    target_.reset();
    swap_chain_->ResizeBuffers(0, 0, 0, DXGI_FORMAT_UNKNOWN, 0);
    if (!make_render_target()) return Failure{"the Direct3D 11 render target could not be made"};
  }
  if (new_scale_) {
    if (*new_scale_ != content_scale()) {
      rescale_imgui(*new_scale_);  // the atlas is uploaded again just below
    }
    new_scale_.reset();
  }
  // The renderer's font texture, made anew with the atlas.
  prepare_fonts([] {
    ImGui_ImplDX11_InvalidateDeviceObjects();
    ImGui_ImplDX11_CreateDeviceObjects();
  });

  ImGui_ImplDX11_NewFrame();
  ImGui_ImplWin32_NewFrame();
  ImGui::NewFrame();
  app.update(*this);
  ImGui::Render();

  const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  const float clear[4] = {bg.x, bg.y, bg.z, 1.0f};
  ID3D11RenderTargetView* target = target_.get();
  context_->OMSetRenderTargets(1, &target, nullptr);
  context_->ClearRenderTargetView(target, clear);
  ImGui_ImplDX11_RenderDrawData(ImGui::GetDrawData());
  const HRESULT presented = swap_chain_->Present(1, 0);
  if (presented == DXGI_ERROR_DEVICE_REMOVED || presented == DXGI_ERROR_DEVICE_RESET)
    return Failure{"the Direct3D 11 device was lost (HRESULT " + hex(static_cast<unsigned long>(presented)) + ")"};
  if (fonts_pending()) pacer_.repaint();  // the characters this frame brought, drawn in the next
#ifdef KARVELO_TEST_HOOKS
  log_.write(note_);
#endif

  // The frame has seen the presses: their releases can follow now, in a frame of their own.
  const auto held = keys_.take_held();
  for (const HeldKey& k : held) ImGui_ImplWin32_WndProcHandler(hwnd_, k.msg, k.wparam, k.lparam);
  if (!held.empty()) pacer_.repaint();
  return {};
}

Result<void> Win32Shell::run(const std::string& app_name, const WindowOptions& options, Creator& creator) {
  if (auto made = make_window(app_name, options); !made) return made;
  if (auto made = make_device(); !made) return made;

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  setup_imgui(*new_scale_);
  Result<void> ran;
  if (!ImGui_ImplWin32_Init(hwnd_)) {
    ran = Failure{"the window's input could not be set up"};
  } else {
    imgui_ready_ = true;
    if (!ImGui_ImplDX11_Init(device_.get(), context_.get())) {
      ran = Failure{"the Direct3D 11 renderer could not be made"};
    } else {
      std::unique_ptr<App> app = creator(*this);
      ::ShowWindow(hwnd_, SW_SHOWDEFAULT);
      while (ran) {
        if (!wait_for_work()) break;
        ran = frame(*app);
        if (should_close_ || destroyed_) break;
      }
      app.reset();  // released with the loop, before the toolkit goes
      ImGui_ImplDX11_Shutdown();
    }
    imgui_ready_ = false;
    ImGui_ImplWin32_Shutdown();
  }
  ImGui::DestroyContext();
  return ran;
}

}  // namespace

Result<void> run_window(const std::string& app_name, const WindowOptions& options, Creator creator) {
  Win32Shell shell;
  return shell.run(app_name, options, creator);
}

}  // namespace karvelo::window
