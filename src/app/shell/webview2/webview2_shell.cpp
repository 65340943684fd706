// The WebView2 window shell. Owns: the window (frameless, fixed size, DPI-scaled, centred), the
// runtime's environment/controller/webview, the page bridge, and the user-data folder.
// Threading: everything here runs on the window's thread; other threads reach it only through
// the Mailbox (replies, events, exit requests), which posts a message to the window.
#include "app/shell/webview2/webview2_shell.h"

#include <shlwapi.h>
#include <wrl/client.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "app/shell/webview2/bridge_protocol.h"
#include "app/shell/webview2/bridge_script.h"
#include "app/shell/webview2/runtime_loader.h"
#include "app/shell/webview2/user_data_folder.h"
#include "app/shell/webview2/webview2_abi.h"
#include "app/shell/webview2/window_geometry.h"
#include "core/utf.h"
#include "platform/win/error.h"
#include "resource_ids.h"

namespace lumeno::shell {
namespace {

using Microsoft::WRL::ComPtr;
using namespace lumeno::webview2;

constexpr wchar_t kWindowClass[] = L"LumenoSetupWindow";
// The page's own background (page/index.html, body): what the window and the webview show before
// the page has painted, instead of a white flash.
constexpr BYTE kPageBackground[3] = {0x05, 0x05, 0x05};
constexpr UINT kMsgFlush = WM_APP + 1;  // messages for the page are waiting in the mailbox
constexpr UINT kMsgExit = WM_APP + 2;   // wParam: exit code
constexpr UINT kMsgDrag = WM_APP + 3;   // the page asked to move the window
// How long the exit waits for the runtime's processes to release the user-data folder.
constexpr ULONGLONG kBrowserExitWaitMs = 10000;

// A COM object that forwards one runtime callback (Invoke) to a function.
template <class Interface, class... Args>
class Callback final : public Interface {
 public:
  using Function = std::function<HRESULT(Args...)>;
  Callback(const IID& iid, Function function) : iid_(iid), function_(std::move(function)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr)
      return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0)
      delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

 private:
  ~Callback() = default;
  const IID iid_;
  Function function_;
  std::atomic<ULONG> refs_{1};
};

template <class Interface, class... Args>
ComPtr<Interface> make_callback(const IID& iid,
                                std::type_identity_t<std::function<HRESULT(Args...)>> function) {
  ComPtr<Interface> callback;
  callback.Attach(new Callback<Interface, Args...>(iid, std::move(function)));
  return callback;
}

std::string hresult_text(HRESULT hr) {
  char text[32];
  std::snprintf(text, sizeof text, "HRESULT 0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

// A string the runtime allocated (CoTaskMemAlloc), taken over and freed.
std::wstring take_co_string(LPWSTR text) {
  std::wstring value = text != nullptr ? text : L"";
  CoTaskMemFree(text);
  return value;
}

bool starts_with(std::wstring_view text, std::wstring_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The page's own document (a fragment may follow; it does not make another document).
bool is_page_url(std::wstring_view uri) {
  const std::wstring_view page = kPageUrl;
  return uri == page || (starts_with(uri, page) && uri[page.size()] == L'#');
}

// The path between threads: messages for the page and exit requests. Safe from any thread;
// after the window is gone everything posted is dropped.
struct Mailbox {
  std::mutex mutex;
  HWND window = nullptr;
  std::deque<std::string> outgoing;

  void post_to_page(std::string message) {
    if (message.empty())
      return;
    std::lock_guard lock(mutex);
    if (window == nullptr)
      return;
    outgoing.push_back(std::move(message));
    PostMessageW(window, kMsgFlush, 0, 0);
  }
  void request_exit(int code) {
    std::lock_guard lock(mutex);
    if (window != nullptr)
      PostMessageW(window, kMsgExit, static_cast<WPARAM>(static_cast<unsigned>(code)), 0);
  }
  std::deque<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(outgoing, {});
  }
  void close() {
    std::lock_guard lock(mutex);
    window = nullptr;
    outgoing.clear();
  }
};

// A Reply bound to one call: the first answer is sent, any later one is dropped.
Reply make_reply(const std::shared_ptr<Mailbox>& mailbox, std::uint64_t id) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Reply reply;
  reply.resolve = [mailbox, answered, id](std::string result_json) {
    if (!answered->exchange(true))
      mailbox->post_to_page(bridge::reply_ok(id, result_json));
  };
  reply.reject = [mailbox, answered, id](std::string message) {
    if (!answered->exchange(true))
      mailbox->post_to_page(bridge::reply_err(id, message));
  };
  return reply;
}

class ShellWindow {
 public:
  ShellWindow(const Handlers& handlers, std::shared_ptr<Mailbox> mailbox, std::wstring user_data)
      : handlers_(handlers), mailbox_(std::move(mailbox)), user_data_(std::move(user_data)) {}
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;
  ~ShellWindow() {
    *self_ = nullptr;
    if (window_ != nullptr)
      DestroyWindow(window_);
  }

  [[nodiscard]] Result<void> create_window();
  [[nodiscard]] Result<void> start(CreateEnvironmentFn create_environment);
  // The message loop; ends when the window is destroyed. The exit code or the start-up failure.
  Result<int> run();
  // After the loop: waits (bounded) for the runtime's processes to exit so that the user-data
  // folder can go.
  void wait_for_browser_exit();

 private:
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);

  HRESULT on_environment(HRESULT result, ICoreWebView2Environment* environment);
  HRESULT on_controller(HRESULT result, ICoreWebView2Controller* controller);
  Result<void> set_up_webview();
  void on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  void serve(ICoreWebView2WebResourceRequestedEventArgs* args);
  void flush_to_page();
  void start_drag();
  void fail_start(std::string message);
  void close_webview();
  void fit_webview();

  const Handlers& handlers_;
  std::shared_ptr<Mailbox> mailbox_;
  std::wstring user_data_;
  HWND window_ = nullptr;
  int exit_code_ = 0;
  std::optional<Error> start_error_;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> webview_;
  bool waits_for_browser_exit_ = false;
  bool running_ = false;  // the message loop runs: destroying the window ends it
  // What the runtime's callbacks hold: this object while it lives, null afterwards (the
  // runtime may keep a callback longer than the window exists).
  std::shared_ptr<ShellWindow*> self_ = std::make_shared<ShellWindow*>(this);
  bool browser_exited_ = false;
};

Result<void> ShellWindow::create_window() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_DROPSHADOW;  // the shadow of a frameless window
  wc.lpfnWndProc = &ShellWindow::window_proc;
  wc.hInstance = instance;
  wc.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_APP), IMAGE_ICON,
                                           GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON),
                                           LR_SHARED));
  wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_APP), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON),
                                             GetSystemMetrics(SM_CYSMICON), LR_SHARED));
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // One brush for the life of the process (the class outlives a run of the shell).
  static const HBRUSH background =
      CreateSolidBrush(RGB(kPageBackground[0], kPageBackground[1], kPageBackground[2]));
  wc.hbrBackground = background;
  wc.lpszClassName = kWindowClass;
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return fail("cannot create the window: " + win::os_error_text(GetLastError()));

  // Frameless (no caption, no sizing frame), with a taskbar button and a system menu offering
  // minimize, maximize and close. Created hidden on the primary monitor; shown once the webview
  // exists.
  const POINT origin{0, 0};
  HMONITOR monitor = MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  GetMonitorInfoW(monitor, &info);
  window_ =
      CreateWindowExW(WS_EX_APPWINDOW, kWindowClass, kWindowTitle,
                      WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_CLIPCHILDREN, info.rcWork.left,
                      info.rcWork.top, 0, 0, nullptr, nullptr, instance, this);
  if (window_ == nullptr)
    return fail("cannot create the window: " + win::os_error_text(GetLastError()));
  // The window's own icons too, not only the class's: what the taskbar and Alt+Tab ask for.
  SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(wc.hIcon));
  SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(wc.hIconSm));

  // 540x400 logical pixels at this monitor's scale, centred in its work area.
  GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY), &info);
  const RECT& work = info.rcWork;
  const webview2::Box box = webview2::centred_window(
      GetDpiForWindow(window_),
      {work.left, work.top, work.right - work.left, work.bottom - work.top});
  SetWindowPos(window_, nullptr, box.left, box.top, box.width, box.height,
               SWP_NOZORDER | SWP_NOACTIVATE);

  std::lock_guard lock(mailbox_->mutex);
  mailbox_->window = window_;
  return {};
}

Result<void> ShellWindow::start(CreateEnvironmentFn create_environment) {
  auto handler = make_callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                               ICoreWebView2Environment*>(
      kIidEnvironmentCompletedHandler,
      [self = self_](HRESULT result, ICoreWebView2Environment* environment) {
        return *self ? (*self)->on_environment(result, environment) : S_OK;
      });
  HRESULT hr = create_environment(true, 0, user_data_.c_str(), nullptr, handler.Get());
  if (FAILED(hr))
    return fail("cannot create the WebView2 environment: " + hresult_text(hr));
  return {};
}

HRESULT ShellWindow::on_environment(HRESULT result, ICoreWebView2Environment* environment) {
  if (window_ == nullptr)
    return S_OK;
  if (FAILED(result) || environment == nullptr) {
    fail_start("cannot create the WebView2 environment: " +
               hresult_text(FAILED(result) ? result : E_POINTER));
    return S_OK;
  }
  environment_ = environment;
  // Registered now, so that the exit can wait until the runtime has let go of the user data.
  ComPtr<ICoreWebView2Environment5> environment5;
  if (SUCCEEDED(environment_->QueryInterface(
          kIidEnvironment5, reinterpret_cast<void**>(environment5.GetAddressOf())))) {
    EventRegistrationToken token{};
    auto exited =
        make_callback<ICoreWebView2BrowserProcessExitedEventHandler, ICoreWebView2Environment*,
                      ICoreWebView2BrowserProcessExitedEventArgs*>(
            kIidBrowserProcessExitedEventHandler,
            [self = self_](ICoreWebView2Environment*, ICoreWebView2BrowserProcessExitedEventArgs*) {
              if (*self)
                (*self)->browser_exited_ = true;
              return S_OK;
            });
    waits_for_browser_exit_ =
        SUCCEEDED(environment5->add_BrowserProcessExited(exited.Get(), &token));
  }
  auto handler = make_callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                               ICoreWebView2Controller*>(
      kIidControllerCompletedHandler,
      [self = self_](HRESULT result, ICoreWebView2Controller* controller) {
        return *self ? (*self)->on_controller(result, controller) : S_OK;
      });
  HRESULT hr = environment_->CreateCoreWebView2Controller(window_, handler.Get());
  if (FAILED(hr))
    fail_start("cannot create the WebView2 controller: " + hresult_text(hr));
  return S_OK;
}

HRESULT ShellWindow::on_controller(HRESULT result, ICoreWebView2Controller* controller) {
  if (window_ == nullptr)
    return S_OK;
  if (FAILED(result) || controller == nullptr) {
    fail_start("cannot create the WebView2 controller: " +
               hresult_text(FAILED(result) ? result : E_POINTER));
    return S_OK;
  }
  controller_ = controller;
  if (auto ok = set_up_webview(); !ok)
    fail_start(ok.error().message);
  return S_OK;
}

Result<void> ShellWindow::set_up_webview() {
  HRESULT hr = controller_->get_CoreWebView2(webview_.GetAddressOf());
  if (FAILED(hr) || !webview_)
    return fail("cannot create the WebView2 controller: " +
                hresult_text(FAILED(hr) ? hr : E_POINTER));

  // Settings apply from the next navigation, so all of them come before the first one.
  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(webview_->get_Settings(settings.GetAddressOf())) && settings) {
    settings->put_IsScriptEnabled(TRUE);
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    ComPtr<ICoreWebView2Settings3> settings3;
    if (SUCCEEDED(settings->QueryInterface(kIidSettings3,
                                           reinterpret_cast<void**>(settings3.GetAddressOf()))))
      settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);  // no reload, find, print, zoom keys
  }

  EventRegistrationToken token{};
  // Only the embedded page is ever shown: links, dropped files and scripts cannot take the
  // webview (or a frame in it) anywhere else.
  auto navigation = make_callback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                  ICoreWebView2NavigationStartingEventArgs*>(
      kIidNavigationStartingEventHandler,
      [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        LPWSTR uri = nullptr;
        if (FAILED(args->get_Uri(&uri)) || !is_page_url(take_co_string(uri)))
          args->put_Cancel(TRUE);
        return S_OK;
      });
  auto frame_navigation = make_callback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                        ICoreWebView2NavigationStartingEventArgs*>(
      kIidNavigationStartingEventHandler,
      [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        args->put_Cancel(TRUE);
        return S_OK;
      });
  auto new_window = make_callback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                  ICoreWebView2NewWindowRequestedEventArgs*>(
      kIidNewWindowRequestedEventHandler,
      [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        args->put_Handled(TRUE);  // handled, with no new window: nothing opens
        return S_OK;
      });
  auto resource = make_callback<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                ICoreWebView2WebResourceRequestedEventArgs*>(
      kIidWebResourceRequestedEventHandler,
      [self = self_](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        if (*self)
          (*self)->serve(args);
        return S_OK;
      });
  auto message = make_callback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                               ICoreWebView2WebMessageReceivedEventArgs*>(
      kIidWebMessageReceivedEventHandler,
      [self = self_](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        if (*self)
          (*self)->on_web_message(args);
        return S_OK;
      });
  // A crashed page process leaves a blank window: load the page again (the application's state
  // lives on the native side, so the page picks it up anew).
  auto failed = make_callback<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                              ICoreWebView2ProcessFailedEventArgs*>(
      kIidProcessFailedEventHandler,
      [](ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) {
        ProcessFailedKind kind = kBrowserProcessExited;
        if (SUCCEEDED(args->get_ProcessFailedKind(&kind)) && kind == kRenderProcessExited)
          sender->Reload();
        return S_OK;
      });
  const std::wstring filter = std::wstring(kPageOrigin) + L"/*";
  if (FAILED(hr = webview_->add_NavigationStarting(navigation.Get(), &token)) ||
      FAILED(hr = webview_->add_FrameNavigationStarting(frame_navigation.Get(), &token)) ||
      FAILED(hr = webview_->add_NewWindowRequested(new_window.Get(), &token)) ||
      FAILED(hr = webview_->add_WebResourceRequested(resource.Get(), &token)) ||
      FAILED(hr =
                 webview_->AddWebResourceRequestedFilter(filter.c_str(), kWebResourceContextAll)) ||
      FAILED(hr = webview_->add_WebMessageReceived(message.Get(), &token)) ||
      FAILED(hr = webview_->add_ProcessFailed(failed.Get(), &token)))
    return fail("cannot set up the webview: " + hresult_text(hr));

  ComPtr<ICoreWebView2Controller2> controller2;
  if (SUCCEEDED(controller_->QueryInterface(kIidController2,
                                            reinterpret_cast<void**>(controller2.GetAddressOf()))))
    controller2->put_DefaultBackgroundColor(
        Color{255, kPageBackground[0], kPageBackground[1], kPageBackground[2]});
  fit_webview();
  controller_->put_IsVisible(TRUE);

  // The bridge must be in place before the page's scripts: navigate only once the runtime has
  // confirmed the script.
  auto added = make_callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                             HRESULT, LPCWSTR>(
      kIidAddScriptCompletedHandler, [self = self_](HRESULT result, LPCWSTR) {
        ShellWindow* window = *self;
        if (window == nullptr || !window->webview_)
          return S_OK;
        HRESULT navigate = FAILED(result) ? result : window->webview_->Navigate(kPageUrl);
        if (FAILED(navigate))
          window->fail_start("cannot show the page: " + hresult_text(navigate));
        return S_OK;
      });
  const std::wstring script = utf8_to_utf16(webview2::kBridgeScript);
  if (FAILED(hr = webview_->AddScriptToExecuteOnDocumentCreated(script.c_str(), added.Get())))
    return fail("cannot show the page: " + hresult_text(hr));

  ShowWindow(window_, SW_SHOW);
  SetForegroundWindow(window_);
  controller_->MoveFocus(kMoveFocusProgrammatic);
  return {};
}

// The page, from memory, for exactly "/index.html" of the page's origin; 404 for anything else
// there. Requests elsewhere never reach this handler (the filter is the page's origin).
void ShellWindow::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  LPWSTR raw_uri = nullptr;
  if (FAILED(args->get_Request(request.GetAddressOf())) || !request ||
      FAILED(request->get_Uri(&raw_uri)))
    return;
  const std::wstring uri = take_co_string(raw_uri);
  const bool page = uri == kPageUrl;
  const std::string_view body = page ? embedded_page() : std::string_view();
  ComPtr<IStream> stream;
  stream.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()),
                                  static_cast<UINT>(body.size())));
  ComPtr<ICoreWebView2WebResourceResponse> response;
  HRESULT hr = page ? environment_->CreateWebResourceResponse(
                          stream.Get(), 200, L"OK", L"Content-Type: text/html; charset=utf-8",
                          response.GetAddressOf())
                    : environment_->CreateWebResourceResponse(stream.Get(), 404, L"Not Found", L"",
                                                              response.GetAddressOf());
  if (SUCCEEDED(hr) && response)
    args->put_Response(response.Get());
}

void ShellWindow::on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR raw_source = nullptr;
  if (FAILED(args->get_Source(&raw_source)))
    return;
  const std::wstring source = take_co_string(raw_source);
  if (!starts_with(source, std::wstring(kPageOrigin) + L"/"))
    return;  // not the embedded page: not a caller of ours
  LPWSTR raw_json = nullptr;
  if (FAILED(args->get_WebMessageAsJson(&raw_json)))
    return;
  const std::string json = utf16_to_utf8_lossy(take_co_string(raw_json));
  bridge::PageMessage message = bridge::parse_page_message(json);
  if (auto* call = std::get_if<bridge::Call>(&message)) {
    Reply reply = make_reply(mailbox_, call->id);
    if (handlers_.invoke)
      handlers_.invoke(call->command, call->args_json, std::move(reply));
    else
      reply.reject("no command handler");
  } else if (std::holds_alternative<bridge::Drag>(message)) {
    // Not from inside the runtime's callback: the move loop is modal.
    PostMessageW(window_, kMsgDrag, 0, 0);
  } else if (auto* bad = std::get_if<bridge::BadCall>(&message)) {
    mailbox_->post_to_page(bridge::reply_err(bad->id, bridge::kBadCall));
  }
}

void ShellWindow::flush_to_page() {
  for (std::string& message : mailbox_->take()) {
    if (webview_)
      webview_->PostWebMessageAsJson(utf8_to_utf16(message).c_str());
  }
}

// The standard move loop, entered only while the primary button is still down (the page's
// message is asynchronous: a quick click may already be over).
void ShellWindow::start_drag() {
  const int button = GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
  if ((GetAsyncKeyState(button) & 0x8000) == 0)
    return;
  POINT cursor{};
  GetCursorPos(&cursor);
  ReleaseCapture();
  SendMessageW(window_, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(cursor.x, cursor.y));
}

void ShellWindow::fail_start(std::string message) {
  if (!start_error_)
    start_error_ = Error{std::move(message)};
  close_webview();
  if (window_ != nullptr)
    DestroyWindow(window_);
}

void ShellWindow::close_webview() {
  if (controller_)
    controller_->Close();
  webview_.Reset();
  controller_.Reset();
}

void ShellWindow::fit_webview() {
  if (!controller_)
    return;
  RECT client{};
  GetClientRect(window_, &client);
  controller_->put_Bounds(client);
}

LRESULT CALLBACK ShellWindow::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<ShellWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr || self->window_ != window)
    return DefWindowProcW(window, message, wparam, lparam);
  return self->handle(message, wparam, lparam);
}

LRESULT ShellWindow::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CLOSE:
      // Alt+F4, the taskbar's and the system menu's close: the application may veto.
      if (handlers_.close_requested && !handlers_.close_requested())
        return 0;
      close_webview();
      DestroyWindow(window_);
      return 0;
    case kMsgExit:
      exit_code_ = static_cast<int>(static_cast<unsigned>(wparam));
      close_webview();
      DestroyWindow(window_);
      return 0;
    case kMsgFlush:
      flush_to_page();
      return 0;
    case kMsgDrag:
      start_drag();
      return 0;
    case WM_SYSCOMMAND:
      if ((wparam & 0xFFF0) == SC_SIZE)
        return 0;  // no resizing by hand; maximize and restore stay
      break;
    case WM_GETMINMAXINFO: {
      // A window without a caption would maximize over the whole monitor, taskbar included:
      // maximized, it takes the work area of the monitor it is on, like any other window.
      auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
      MONITORINFO info{};
      info.cbSize = sizeof info;
      if (GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST), &info)) {
        limits->ptMaxPosition = {info.rcWork.left - info.rcMonitor.left,
                                 info.rcWork.top - info.rcMonitor.top};
        limits->ptMaxSize = {info.rcWork.right - info.rcWork.left,
                             info.rcWork.bottom - info.rcWork.top};
      }
      return 0;
    }
    case WM_SIZE:
      if (controller_) {
        controller_->put_IsVisible(wparam != SIZE_MINIMIZED);
        if (wparam != SIZE_MINIMIZED)
          fit_webview();
      }
      return 0;
    case WM_MOVE:
      if (controller_)
        controller_->NotifyParentWindowPositionChanged();
      return 0;
    case WM_ACTIVATE:
      if (controller_ && LOWORD(wparam) != WA_INACTIVE)
        controller_->MoveFocus(kMoveFocusProgrammatic);
      return 0;
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_DESTROY: {
      close_webview();
      mailbox_->close();
      window_ = nullptr;
      if (running_)
        PostQuitMessage(0);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(window_, message, wparam, lparam);
}

Result<int> ShellWindow::run() {
  running_ = true;
  MSG msg;
  // A window already gone (a start-up failure reported at once) posted no quit message.
  while (window_ != nullptr && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The window went away inside the last message: take its quit message too, so that no loop
  // of the caller ends because of it.
  PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
  if (start_error_)
    return std::unexpected(*start_error_);
  return exit_code_;
}

void ShellWindow::wait_for_browser_exit() {
  if (!waits_for_browser_exit_)
    return;
  const ULONGLONG deadline = GetTickCount64() + kBrowserExitWaitMs;
  for (;;) {
    MSG msg;
    while (!browser_exited_ && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    const ULONGLONG now = GetTickCount64();
    if (browser_exited_ || now >= deadline)
      break;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
  }
  environment_.Reset();
}

// COM for this thread, single-threaded apartment, as the runtime requires.
class ComApartment {
 public:
  ComApartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComApartment() {
    if (SUCCEEDED(result_))
      CoUninitialize();
  }
  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

}  // namespace

Result<int> run_webview2_shell(const Handlers& handlers, Control& control) {
  auto runtime = webview2::find_installed_runtime();
  if (!runtime)
    return std::unexpected(runtime.error());
  auto create_environment = webview2::load_runtime(*runtime);
  if (!create_environment)
    return std::unexpected(create_environment.error());

  ComApartment com;
  if (FAILED(com.result()))
    return fail("cannot initialise COM: " + hresult_text(com.result()));
  auto user_data = webview2::create_user_data_folder();
  if (!user_data)
    return fail("cannot create the WebView2 user data folder: " + user_data.error().message);

  auto mailbox = std::make_shared<Mailbox>();
  control.emit = [mailbox](const std::string& event, const std::string& payload_json) {
    mailbox->post_to_page(bridge::event_message(event, payload_json));
  };
  control.request_exit = [mailbox](int exit_code) { mailbox->request_exit(exit_code); };

  Result<int> result = 0;
  {
    ShellWindow window(handlers, mailbox, *user_data);
    auto started = window.create_window();
    if (started)
      started = window.start(*create_environment);
    result = started ? window.run() : Result<int>(std::unexpected(started.error()));
    window.wait_for_browser_exit();
  }
  mailbox->close();
  // The runtime's processes may still be letting go of files: a few bounded tries.
  for (int attempt = 0; attempt < 20 && !webview2::remove_tree(*user_data); ++attempt)
    Sleep(100);
  return result;
}

}  // namespace lumeno::shell
