// The webview and the page in it: its settings and events, the page served from memory, the
// documents of the page and the messages to and from each of them.
#include <shlwapi.h>

#include <atomic>
#include <string>
#include <variant>

#include "app/shell/webview2/bridge_protocol.h"
#include "app/shell/webview2/bridge_script.h"
#include "app/shell/webview2/shell_window.h"
#include "core/utf.h"

namespace lumeno::shell::detail {
namespace {

// The page's own document (a fragment may follow; it does not make another document).
bool is_page_url(std::wstring_view uri) {
  const std::wstring_view page = kPageUrl;
  return uri == page || (starts_with(uri, page) && uri[page.size()] == L'#');
}

// A document's address as the support log may hold it: scheme, host and path. User name,
// password, query and fragment are left out, since any of them can carry a token.
std::string address_for_log(std::wstring_view uri) {
  std::wstring_view kept = uri.substr(0, uri.find_first_of(L"?#"));
  const bool cut = kept.size() != uri.size();
  const size_t authority = kept.find(L"://");
  std::wstring text(kept);
  if (authority != std::wstring_view::npos) {
    const size_t end = kept.find(L'/', authority + 3);
    const size_t at = kept.substr(0, end).rfind(L'@');
    if (at != std::wstring_view::npos && at > authority)
      text = std::wstring(kept.substr(0, authority + 3)) + std::wstring(kept.substr(at + 1));
  }
  return utf16_to_utf8_lossy(text) + (cut ? " (query or fragment left out)" : "");
}

// A Reply bound to one call of one document: the first answer is sent, any later one is dropped,
// and it reaches only the document that asked.
Reply make_reply(const std::shared_ptr<PageMailbox>& mailbox,
                 std::uint64_t id,
                 std::uint64_t document) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Reply reply;
  reply.resolve = [mailbox, answered, id, document](std::string result_json) {
    if (!answered->exchange(true))
      mailbox->post_reply(bridge::reply_ok(id, result_json), document);
  };
  reply.reject = [mailbox, answered, id, document](std::string message) {
    if (!answered->exchange(true))
      mailbox->post_reply(bridge::reply_err(id, message), document);
  };
  return reply;
}

}  // namespace

Result<void> ShellWindow::set_up_webview(unsigned generation) {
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
    // A failed load is ours to handle (the shell ends or loads the page again): the runtime's
    // own error page would show inside a window without a frame, with no way out.
    settings->put_IsBuiltInErrorPageEnabled(FALSE);
    ComPtr<ICoreWebView2Settings3> settings3;
    if (SUCCEEDED(settings->QueryInterface(kIidSettings3,
                                           reinterpret_cast<void**>(settings3.GetAddressOf()))))
      settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);  // no reload, find, print, zoom keys
    // Where the runtime offers non-client regions, the page's `app-region: drag` area moves the
    // window (the runtime's own drag, with the system menu on a right click); the page's drag
    // messages are then ignored, so that only one of the two ever moves the window.
    ComPtr<ICoreWebView2Settings9> settings9;
    non_client_drag_ = SUCCEEDED(settings->QueryInterface(
                           kIidSettings9, reinterpret_cast<void**>(settings9.GetAddressOf()))) &&
                       SUCCEEDED(settings9->put_IsNonClientRegionSupportEnabled(TRUE));
    log(non_client_drag_ ? "drag: non-client regions" : "drag: page messages");
  }

  EventRegistrationToken token{};
  // Only the embedded page is ever shown: links, dropped files and scripts cannot take the
  // webview (or a frame in it) anywhere else.
  auto navigation = make_callback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                  ICoreWebView2NavigationStartingEventArgs*>(
      kIidNavigationStartingEventHandler,
      [self = self_, generation](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        if (ShellWindow* window = live(self, generation))
          window->on_navigation_starting(args);
        else
          args->put_Cancel(TRUE);
        return S_OK;
      });
  auto loading = make_callback<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2*,
                               ICoreWebView2ContentLoadingEventArgs*>(
      kIidContentLoadingEventHandler,
      [self = self_, generation](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs* args) {
        if (ShellWindow* window = live(self, generation))
          window->on_content_loading(args);
        return S_OK;
      });
  auto completed = make_callback<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                                 ICoreWebView2NavigationCompletedEventArgs*>(
      kIidNavigationCompletedEventHandler,
      [self = self_, generation](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
        if (ShellWindow* window = live(self, generation))
          window->on_navigation_completed(args);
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
      [self = self_, generation](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        if (ShellWindow* window = live(self, generation))
          window->serve(args);
        return S_OK;
      });
  auto message = make_callback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                               ICoreWebView2WebMessageReceivedEventArgs*>(
      kIidWebMessageReceivedEventHandler,
      [self = self_, generation](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        if (ShellWindow* window = live(self, generation))
          window->on_web_message(args);
        return S_OK;
      });
  auto failed = make_callback<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                              ICoreWebView2ProcessFailedEventArgs*>(
      kIidProcessFailedEventHandler,
      [self = self_, generation](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        if (ShellWindow* window = live(self, generation))
          window->on_process_failed(args);
        return S_OK;
      });
  const std::wstring filter = std::wstring(kPageOrigin) + L"/*";
  if (FAILED(hr = webview_->add_NavigationStarting(navigation.Get(), &token)) ||
      FAILED(hr = webview_->add_ContentLoading(loading.Get(), &token)) ||
      FAILED(hr = webview_->add_NavigationCompleted(completed.Get(), &token)) ||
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
  // A restart while the window is minimized: the webview stays hidden, with the window's
  // bounds, until the window is restored (WM_SIZE), instead of a visible webview of 0x0.
  const bool minimized = IsIconic(window_) != FALSE;
  if (!minimized)
    fit_webview();
  controller_->put_IsVisible(minimized ? FALSE : TRUE);

  // The bridge must be in place before the page's scripts: navigate only once the runtime has
  // confirmed the script.
  auto added = make_callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                             HRESULT, LPCWSTR>(
      kIidAddScriptCompletedHandler, [self = self_, generation](HRESULT result, LPCWSTR) {
        ShellWindow* window = live(self, generation);
        if (window == nullptr || !window->webview_)
          return S_OK;  // a late answer for a webview that is gone
        if (FAILED(result)) {
          window->dispatch(ShellEvent::StepFailed, "cannot show the page: " + hresult_text(result));
          return S_OK;
        }
        if (HRESULT navigate = window->webview_->Navigate(kPageUrl); FAILED(navigate))
          window->load_refused(navigate);
        return S_OK;
      });
  const std::wstring script = utf8_to_utf16(webview2::kBridgeScript);
  if (FAILED(hr = webview_->AddScriptToExecuteOnDocumentCreated(script.c_str(), added.Get())))
    return fail("cannot show the page: " + hresult_text(hr));
  return {};  // the window is shown once the page has loaded
}

// Top-level navigations: only our page; its navigations are followed to their completion.
void ShellWindow::on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
  LPWSTR uri = nullptr;
  if (!webview_ || FAILED(args->get_Uri(&uri)) || !is_page_url(take_co_string(uri))) {
    args->put_Cancel(TRUE);
    return;
  }
  UINT64 id = 0;
  if (SUCCEEDED(args->get_NavigationId(&id)))
    page_navigations_.insert(id);
  // Nothing more is posted to the current document, which leaves (a message posted now would be
  // discarded). It stays the current one until the new document begins: until then its messages
  // are its own and so are the answers to them.
  page_ready_ = false;
}

// The new document begins (Microsoft: ContentLoading comes after NavigationStarting and before
// NavigationCompleted, before any of the document's content or scripts): from here on messages
// are the new document's, and what waits for the old one is dropped with it.
void ShellWindow::on_content_loading(ICoreWebView2ContentLoadingEventArgs* args) {
  UINT64 id = 0;
  if (!webview_ || FAILED(args->get_NavigationId(&id)) || page_navigations_.count(id) == 0)
    return;
  begin_document(id);
}

void ShellWindow::begin_document(UINT64 navigation) {
  committed_ = navigation;
  page_ready_ = false;
  document_ = mailbox_->begin_document();
}

void ShellWindow::on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
  UINT64 id = 0;
  if (!webview_ || FAILED(args->get_NavigationId(&id)) || page_navigations_.erase(id) == 0)
    return;  // not one of our page's (a cancelled foreign navigation, for one)
  BOOL success = FALSE;
  int status = 0;
  if (FAILED(args->get_IsSuccess(&success)))
    success = FALSE;
  if (!success && FAILED(args->get_WebErrorStatus(&status)))
    status = 0;
  log("navigation " + std::to_string(id) +
      (success ? " loaded" : " failed: web error status " + std::to_string(status)));
  if (!success) {
    if (status == kWebErrorOperationCanceled && !page_navigations_.empty())
      return;  // replaced by a newer navigation of ours, which reports for itself
    // Failed, or cancelled with nothing of ours behind it (the page would stay deaf).
    dispatch(ShellEvent::PageLoadFailed,
             "cannot show the page: web error status " + std::to_string(status));
    return;
  }
  // Its document began without a ContentLoading of its own: it begins now at the latest.
  if (committed_ != id)
    begin_document(id);
  page_ready_ = true;
  dispatch(ShellEvent::PageLoaded);
  if (!webview_)
    return;
  // The new document learns the application's state (a run that goes on) before anything else.
  if (handlers_.page_loaded)
    handlers_.page_loaded();
  flush_to_page();
}

void ShellWindow::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
  ProcessFailedKind kind = kBrowserProcessExited;
  if (!webview_ || FAILED(args->get_ProcessFailedKind(&kind)))
    return;
  log("process failed: kind " + std::to_string(static_cast<int>(kind)));
  if (kind == kRenderProcessExited) {
    // A crashed page: loaded again (the application's state lives on the native side and the
    // new document is told it).
    page_ready_ = false;
    dispatch(ShellEvent::RendererFailed);
  } else if (kind == kRenderProcessUnresponsive) {
    // Reported again every few seconds while the page hangs: one episode, acted on only once it
    // has lasted the bound (shell_phase.h).
    dispatch(ShellEvent::RendererUnresponsive);
    log("hang reported " + std::to_string(machine_.hang_reports) + " time(s)");
  } else if (kind == kBrowserProcessExited) {
    dispatch(ShellEvent::BrowserFailed);  // the webview is closed for good
  }
  // Other kinds (a frame's renderer, the GPU or a utility process): the runtime recovers them.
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
  // Taken over as it is (MinGW-w64's ComPtr::Attach would add a reference of its own).
  *stream.GetAddressOf() =
      SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size()));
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
  if (!webview_ || FAILED(args->get_Source(&raw_source)))
    return;
  const std::wstring source = take_co_string(raw_source);
  if (source != kPageUrl) {
    // Not the embedded page: not a caller of ours. Its address (never its message) is logged:
    // a runtime that names our own page differently would show up here.
    log("message from another document ignored: " + address_for_log(source));
    return;
  }
  LPWSTR raw_json = nullptr;
  if (FAILED(args->get_WebMessageAsJson(&raw_json)))
    return;
  const std::string json = utf16_to_utf8_lossy(take_co_string(raw_json));
  if (machine_.hang_since)
    dispatch(ShellEvent::PageAnswered);  // the page's renderer answers again
  bridge::PageMessage message = bridge::parse_page_message(json);
  if (auto* call = std::get_if<bridge::Call>(&message)) {
    // Answered only to this document: a later one numbers its calls anew.
    Reply reply = make_reply(mailbox_, call->id, document_);
    if (handlers_.invoke)
      handlers_.invoke(call->command, call->args_json, std::move(reply));
    else
      reply.reject("no command handler");
    dispatch(ShellEvent::PageCalled);  // a run it accepted holds the end of the session
  } else if (std::holds_alternative<bridge::Drag>(message)) {
    // Not from inside the runtime's callback: the move loop is modal. Never while the runtime
    // moves the window itself (non-client regions).
    if (!non_client_drag_)
      link_->post(kMsgDrag);
  } else if (auto* bad = std::get_if<bridge::BadCall>(&message)) {
    mailbox_->post_reply(bridge::reply_err(bad->id, bridge::kBadCall), document_);
  }
}

// Only into a loaded page, and only what is addressed to it: until then the messages wait.
void ShellWindow::flush_to_page() {
  if (!webview_ || !page_ready_)
    return;
  for (std::string& message : mailbox_->take(document_))
    webview_->PostWebMessageAsJson(utf8_to_utf16(message).c_str());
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

void ShellWindow::fit_webview() {
  if (!controller_)
    return;
  RECT client{};
  GetClientRect(window_, &client);
  controller_->put_Bounds(client);
}

}  // namespace lumeno::shell::detail
