// Our own minimal declarations of the WebView2 COM interfaces that the window shell uses (and the
// fake runtime of the tests implements). Only these interfaces, in exact vtable order; nothing
// else of the SDK. Every interface is an abstract struct deriving from IUnknown (or its parent
// interface), with no destructor and no overloads, so that g++ and MSVC lay out the same vtable.
//
// The IIDs and the order of each interface's methods are those of Microsoft's public WebView2
// Win32 reference (the ICoreWebView2* interface pages). webview2_abi_test.cpp asserts the slot
// of each method the shell and the fake runtime use, and the text form of every IID, so a
// declaration that moves a slot fails there, not in the runtime.
#pragma once

#include <eventtoken.h>
#include <objidl.h>
#include <unknwn.h>

#include "platform/win/prelude.h"

namespace lumeno::webview2 {

// The declarations are tables (one IID, one slot per line): kept as written.
// clang-format off

inline constexpr IID kIidEnvironment = {0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
// The environment arrives as the base interface. Slots from 8 upward may be called only on a
// pointer that QueryInterface returned for the derived interface's own IID, never on a cast of the
// base pointer; a runtime without the interface refuses the query, so the caller needs a way to go
// on without it.
inline constexpr IID kIidEnvironment5 = {0x319e423d, 0xe0d7, 0x4b8d, {0x92, 0x54, 0xae, 0x94, 0x75, 0xde, 0x9b, 0x17}};
// The options travel as IUnknown*, so a query with this IID is how the receiver gets at the
// getters. Here our object answers and the runtime asks, the reverse of the environment and the
// controller.
inline constexpr IID kIidEnvironmentOptions = {0x2fde08a8, 0x1e9a, 0x4766, {0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5}};
inline constexpr IID kIidController = {0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
// Needed for the background colour alone: slots 26 and 27 are not part of the base controller.
inline constexpr IID kIidController2 = {0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
inline constexpr IID kIidWebView = {0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
inline constexpr IID kIidSettings = {0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
// Each link of the settings chain has an IID of its own, although in C++ one derives from the
// other. Inheritance here only describes the table's layout; whether the runtime's object has the
// longer table is known only from a successful query.
inline constexpr IID kIidSettings2 = {0xee9a0f68, 0xf46c, 0x4e32, {0xac, 0x23, 0xef, 0x8c, 0xac, 0x22, 0x4d, 0x2a}};
inline constexpr IID kIidSettings3 = {0xfdb5ab74, 0xaf33, 0x4854, {0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba}};
inline constexpr IID kIidSettings4 = {0xcb56846c, 0x4168, 0x4d53, {0xb0, 0x4f, 0x03, 0xb6, 0xd6, 0x79, 0x6f, 0xf2}};
inline constexpr IID kIidSettings5 = {0x183e7052, 0x1d03, 0x43a0, {0xab, 0x99, 0x98, 0xe0, 0x43, 0xb6, 0x6b, 0x39}};
inline constexpr IID kIidSettings6 = {0x11cb3acd, 0x9bc8, 0x43b8, {0x83, 0xbf, 0xf4, 0x07, 0x53, 0x71, 0x4f, 0x87}};
inline constexpr IID kIidSettings7 = {0x488dc902, 0x35ef, 0x42d2, {0xbc, 0x7d, 0x94, 0xb6, 0x5c, 0x4b, 0xc4, 0x9c}};
inline constexpr IID kIidSettings8 = {0x9e6b0e8f, 0x86ad, 0x4e81, {0x81, 0x47, 0xa9, 0xb5, 0xed, 0xb6, 0x86, 0x50}};
// A pointer queried with this IID reaches the whole chain, slots 3 to 38. If the query fails, the
// earlier links may still be there and have to be asked for one by one.
inline constexpr IID kIidSettings9 = {0x0528a73b, 0xe92d, 0x49f4, {0x92, 0x7a, 0xe5, 0x47, 0xdd, 0xda, 0xa3, 0x7d}};
inline constexpr IID kIidWebMessageReceivedEventArgs = {0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
inline constexpr IID kIidNavigationStartingEventArgs = {0x5b495469, 0xe119, 0x438a, {0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49}};
inline constexpr IID kIidNavigationCompletedEventArgs = {0x30d68b7d, 0x20d9, 0x4752, {0xa9, 0xca, 0xec, 0x84, 0x48, 0xfb, 0xb5, 0xc1}};
inline constexpr IID kIidNewWindowRequestedEventArgs = {0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}};
inline constexpr IID kIidWebResourceRequestedEventArgs = {0x453e667f, 0x12c7, 0x49d4, {0xbe, 0x6d, 0xdd, 0xbe, 0x79, 0x56, 0xf5, 0x7a}};
inline constexpr IID kIidWebResourceRequest = {0x97055cd4, 0x512c, 0x4264, {0x8b, 0x5f, 0xe3, 0xf4, 0x46, 0xce, 0xa6, 0xa5}};
inline constexpr IID kIidWebResourceResponse = {0xaafcc94f, 0xfa27, 0x48fd, {0x97, 0xdf, 0x83, 0x0e, 0xf7, 0x5a, 0xae, 0xc9}};
inline constexpr IID kIidBrowserProcessExitedEventArgs = {0x1f00663f, 0xaf8c, 0x4782, {0x9c, 0xdd, 0xdd, 0x01, 0xc5, 0x2e, 0x34, 0xcb}};
// Handlers (implemented by us, called by the runtime).
inline constexpr IID kIidEnvironmentCompletedHandler = {0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr IID kIidControllerCompletedHandler = {0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr IID kIidWebMessageReceivedEventHandler = {0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr IID kIidNavigationStartingEventHandler = {0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr IID kIidNavigationCompletedEventHandler = {0xd33a35bf, 0x1c49, 0x4f98, {0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c}};
inline constexpr IID kIidNewWindowRequestedEventHandler = {0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
inline constexpr IID kIidWebResourceRequestedEventHandler = {0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
inline constexpr IID kIidAddScriptCompletedHandler = {0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
inline constexpr IID kIidExecuteScriptCompletedHandler = {0x49511172, 0xcc67, 0x4bca, {0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc}};
inline constexpr IID kIidBrowserProcessExitedEventHandler = {0xfa504257, 0xa216, 0x4911, {0xa8, 0x60, 0xfe, 0x88, 0x25, 0x71, 0x28, 0x61}};
inline constexpr IID kIidProcessFailedEventArgs = {0x8155a9a4, 0x1474, 0x4a86, {0x8c, 0xae, 0x15, 0x1b, 0x0f, 0xa6, 0xb8, 0xca}};
inline constexpr IID kIidProcessFailedEventHandler = {0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
inline constexpr IID kIidContentLoadingEventArgs = {0x0c8a1275, 0x9b6b, 0x4901, {0x87, 0xad, 0x70, 0xdf, 0x25, 0xba, 0xfa, 0x6e}};
inline constexpr IID kIidContentLoadingEventHandler = {0x364471e7, 0xf2be, 0x4910, {0xbd, 0xba, 0xd7, 0x20, 0x77, 0xd5, 0x1c, 0x4b}};

// The runtime's enumerations are 32-bit values.
enum MoveFocusReason : int { kMoveFocusProgrammatic = 0 };
// As the second argument of a URI filter, this value lets requests for every kind of resource
// match, so that the URI alone decides.
enum WebResourceContext : int { kWebResourceContextAll = 0 };
// The fixed underlying type makes the variable exactly the 4 bytes the runtime writes through the
// pointer. It also makes values outside this list well defined: the runtime reports further kinds,
// so code that tells these three apart must also have a path for the rest.
enum ProcessFailedKind : int {
  // The webviews hosted by this browser are gone with it, so a reload has nothing to act on: a new
  // controller is needed.
  kBrowserProcessExited = 0,
  // Only the page's renderer ended; the controller stays usable and a reload brings the page back.
  kRenderProcessExited = 1,
  // The renderer still exists but does not respond. It may recover by itself, and the event can
  // come again while the hang lasts, so one report is not proof of a lost page.
  kRenderProcessUnresponsive = 2,
};
// COREWEBVIEW2_WEB_ERROR_STATUS: only the value the shell tells apart (a navigation stopped on
// purpose, by us or by a newer one); the others are reported by number.
inline constexpr int kWebErrorOperationCanceled = 14;

// 4 bytes in memory order A, R, G, B; passed by value.
struct Color {
  // Alpha comes first: the opaque page background is {0xFF, 0x05, 0x05, 0x05}, which on a
  // little-endian machine is the 32-bit value 0x050505FF. With alpha 0 the colour is transparent,
  // not black. Reordering the fields would still compile and hand the runtime another colour.
  BYTE a, r, g, b;
};

// The handlers and the interfaces refer to each other in a circle. They do so only through
// pointers, so incomplete types are enough and the definitions can follow in any order.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2WebResourceResponse;

// Interfaces the runtime declares and we never call are passed as IUnknown* in placeholder
// slots: the slot exists with the right arity, the type is not needed.

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  // Slot 3, as the first method of every interface derived directly from IUnknown: QueryInterface,
  // AddRef and Release take 0 to 2. The result has to be tested before the pointer is used, and
  // the pointer is lent for the call: keeping the environment takes a reference of its own.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* env) = 0;
};
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  // Answers a request made earlier, possibly after the window has closed or a newer webview has
  // been asked for. A controller that comes too late still has to be closed, since dropping the
  // pointer is not the orderly end of its webview. ShellWindow passes a generation along with the
  // answer to tell such cases apart.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;
};
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  // The id is what the matching remove method takes. The string is lent for the duration of the
  // call, so a caller that wants to remove the script later has to copy it.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR id) = 0;
};
struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
  // The value comes as JSON text, not as the bare value: a script that yields the string ok
  // arrives with its quotation marks, four characters in all, and one that yields undefined
  // arrives as null.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR result_json) = 0;
};

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  // Names the document that posted the message, which lets the receiver tell our page from any
  // other. As with the other LPWSTR* getters the runtime allocates the string and the caller frees
  // it; take_co_string does both the copy and the freeing.
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;                  // 3
  // Works for whatever the page posted, but a string comes back quoted and escaped.
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;          // 4
  // Fails when the page posted something other than a string, so the HRESULT is part of the answer
  // and the text may be used only on success.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;      // 5
};
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;                        // 3
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) = 0;            // 4
  // A redirect raises the starting event again under the same navigation id. Ids kept in a set, as
  // ShellWindow keeps them, therefore do not count such a navigation twice.
  virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) = 0;               // 5
  virtual HRESULT STDMETHODCALLTYPE get_RequestHeaders(IUnknown** headers) = 0;      // 6
  virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) = 0;                    // 7
  // Has to be set before the handler returns: these arguments offer no deferral, so there is no
  // later moment to decide. A navigation cancelled here still completes, unsuccessfully and with
  // kWebErrorOperationCanceled, which must not be mistaken for a page that failed to load.
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;                     // 8
  // The id is the thread through starting, content loading and completion. Navigations can
  // overlap, the older one completing after the newer one has started, so events are matched by id
  // and not by their order.
  virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) = 0;                // 9
};
struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NavigationStartingEventArgs* args) = 0;
};

struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) = 0;                // 3
  // Declared as int in place of the runtime's enumeration: the size is the same, and a status
  // without a name here can be logged as its number.
  virtual HRESULT STDMETHODCALLTYPE get_WebErrorStatus(int* status) = 0;             // 4
  virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) = 0;                // 5
};
struct ICoreWebView2NavigationCompletedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NavigationCompletedEventArgs* args) = 0;
};

// The new document of a navigation begins: before any of its content or scripts.
struct ICoreWebView2ContentLoadingEventArgs : IUnknown {
  // An error page is a document too and begins in the same way, so the event alone does not prove
  // that the page asked for is the one being shown.
  virtual HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* error_page) = 0;           // 3
  // Matches the id from the starting event. From here on the previous document is replaced, and
  // what was prepared for it no longer has a receiver.
  virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) = 0;                // 4
};
struct ICoreWebView2ContentLoadingEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2ContentLoadingEventArgs* args) = 0;
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;                        // 3
  virtual HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) = 0;        // 4
  virtual HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** window) = 0;       // 5
  // TRUE with no window supplied means that nothing opens. If the handler leaves it FALSE, the
  // runtime opens a popup window of its own.
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;                   // 6
  virtual HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) = 0;                  // 7
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) = 0;            // 8
  // A deferral lets the answer follow after the handler has returned. Typed as IUnknown it cannot
  // be completed, so using it would first need the real interface declared.
  virtual HRESULT STDMETHODCALLTYPE GetDeferral(IUnknown** deferral) = 0;            // 9
  virtual HRESULT STDMETHODCALLTYPE get_WindowFeatures(IUnknown** features) = 0;     // 10
};
struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};

struct ICoreWebView2WebResourceRequest : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;                        // 3
  virtual HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) = 0;                        // 4
  virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) = 0;                  // 5
  virtual HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR method) = 0;                  // 6
  // A typed stream and not a placeholder, because IStream comes from the system header and needs
  // no declaration here.
  virtual HRESULT STDMETHODCALLTYPE get_Content(IStream** content) = 0;              // 7
  virtual HRESULT STDMETHODCALLTYPE put_Content(IStream* content) = 0;               // 8
  virtual HRESULT STDMETHODCALLTYPE get_Headers(IUnknown** headers) = 0;             // 9
};
// Made by the environment's CreateWebResourceResponse and handed back through the event's
// put_Response; the webview itself has no method that creates one.
struct ICoreWebView2WebResourceResponse : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Content(IStream** content) = 0;              // 3
  virtual HRESULT STDMETHODCALLTYPE put_Content(IStream* content) = 0;               // 4
  virtual HRESULT STDMETHODCALLTYPE get_Headers(IUnknown** headers) = 0;             // 5
  virtual HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) = 0;                 // 6
  virtual HRESULT STDMETHODCALLTYPE put_StatusCode(int status) = 0;                  // 7
  virtual HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) = 0;            // 8
  virtual HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) = 0;            // 9
};
struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;     // 3
  virtual HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) = 0;  // 4
  // If no response is set, the request goes on as if nobody had listened, to the network. A
  // resource that is not found therefore needs an explicit error response if it must not leave the
  // program.
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;   // 5
  virtual HRESULT STDMETHODCALLTYPE GetDeferral(IUnknown** deferral) = 0;                           // 6
  virtual HRESULT STDMETHODCALLTYPE get_ResourceContext(WebResourceContext* context) = 0;           // 7
};
// Called only for requests that match a filter added with AddWebResourceRequestedFilter;
// registering the handler alone brings no calls.
struct ICoreWebView2WebResourceRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2WebResourceRequestedEventArgs* args) = 0;
};

struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  // The out parameter is meaningful only if the call succeeds, so the variable needs a starting
  // value that suits the failure case.
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(ProcessFailedKind* kind) = 0;  // 3
};
struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2ProcessFailedEventArgs* args) = 0;
};

struct ICoreWebView2BrowserProcessExitedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessExitKind(int* kind) = 0;       // 3
  virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* pid) = 0;           // 4
};
// The sender is the environment and not a webview, because the browser process outlives the
// controllers closed before it. Its exit is what releases the user-data folder, which is why the
// window's shutdown waits for it, up to a bound.
struct ICoreWebView2BrowserProcessExitedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2Environment* sender,
                                           ICoreWebView2BrowserProcessExitedEventArgs* args) = 0;
};

// Properties come in pairs, getter before setter, so property n, counted from 0, has slots 3 + 2n
// and 4 + 2n: zoom control is n = 7 and lands on 17 and 18. Changes take effect with the next
// top-level navigation, so they belong before the first Navigate.
struct ICoreWebView2Settings : IUnknown {
  // BOOL is a 4-byte integer. A bool variable passed by cast would have three bytes beyond it
  // overwritten, here and in the other BOOL* getters.
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* value) = 0;                  // 3
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL value) = 0;                   // 4
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* value) = 0;              // 5
  // Governs the message channel between page and host; with it off, the page's messages do not
  // reach the received event.
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) = 0;               // 6
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* value) = 0;   // 7
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL value) = 0;    // 8
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* value) = 0;               // 9
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) = 0;                // 10
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* value) = 0;               // 11
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) = 0;                // 12
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* value) = 0;    // 13
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) = 0;     // 14
  virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* value) = 0;            // 15
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL value) = 0;             // 16
  virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* value) = 0;             // 17
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL value) = 0;              // 18
  virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL* value) = 0;        // 19
  virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL value) = 0;         // 20
};
// Continues the parent's table: the base has 18 methods after the three of IUnknown, so the first
// new slot is 3 + 18 = 21.
struct ICoreWebView2Settings2 : ICoreWebView2Settings {
  virtual HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* value) = 0;                      // 21
  virtual HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR value) = 0;                      // 22
};
struct ICoreWebView2Settings3 : ICoreWebView2Settings2 {
  virtual HRESULT STDMETHODCALLTYPE get_AreBrowserAcceleratorKeysEnabled(BOOL* value) = 0; // 23
  // Covers browser shortcuts such as reload, find and print. Ordinary editing keys in the page
  // keep working when it is off.
  virtual HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL value) = 0;  // 24
};
// Settings4..8 only as links of the chain up to Settings9 (non-client regions): their slots
// exist, we never call them.
struct ICoreWebView2Settings4 : ICoreWebView2Settings3 {
  virtual HRESULT STDMETHODCALLTYPE get_IsPasswordAutosaveEnabled(BOOL* value) = 0;        // 25
  virtual HRESULT STDMETHODCALLTYPE put_IsPasswordAutosaveEnabled(BOOL value) = 0;         // 26
  virtual HRESULT STDMETHODCALLTYPE get_IsGeneralAutofillEnabled(BOOL* value) = 0;         // 27
  virtual HRESULT STDMETHODCALLTYPE put_IsGeneralAutofillEnabled(BOOL value) = 0;          // 28
};
// Each link has to stay even though its methods are not called. Without this one, the non-client
// pair in Settings9 would move from slots 37 and 38 to 35 and 36, and a call would change the
// reputation check instead.
struct ICoreWebView2Settings5 : ICoreWebView2Settings4 {
  virtual HRESULT STDMETHODCALLTYPE get_IsPinchZoomEnabled(BOOL* value) = 0;               // 29
  virtual HRESULT STDMETHODCALLTYPE put_IsPinchZoomEnabled(BOOL value) = 0;                // 30
};
struct ICoreWebView2Settings6 : ICoreWebView2Settings5 {
  virtual HRESULT STDMETHODCALLTYPE get_IsSwipeNavigationEnabled(BOOL* value) = 0;         // 31
  virtual HRESULT STDMETHODCALLTYPE put_IsSwipeNavigationEnabled(BOOL value) = 0;          // 32
};
struct ICoreWebView2Settings7 : ICoreWebView2Settings6 {
  // The runtime's type is a 32-bit set of flags; int keeps the argument's size, which is all an
  // unused slot has to get right.
  virtual HRESULT STDMETHODCALLTYPE get_HiddenPdfToolbarItems(int* items) = 0;             // 33
  virtual HRESULT STDMETHODCALLTYPE put_HiddenPdfToolbarItems(int items) = 0;              // 34
};
struct ICoreWebView2Settings8 : ICoreWebView2Settings7 {
  virtual HRESULT STDMETHODCALLTYPE get_IsReputationCheckingRequired(BOOL* value) = 0;     // 35
  virtual HRESULT STDMETHODCALLTYPE put_IsReputationCheckingRequired(BOOL value) = 0;      // 36
};
struct ICoreWebView2Settings9 : ICoreWebView2Settings8 {
  virtual HRESULT STDMETHODCALLTYPE get_IsNonClientRegionSupportEnabled(BOOL* value) = 0;  // 37
  // When on, the runtime itself treats regions the page marks as draggable like a title bar.
  // ShellWindow keeps a flag for this, since the page's own request to move the window is then not
  // needed.
  virtual HRESULT STDMETHODCALLTYPE put_IsNonClientRegionSupportEnabled(BOOL value) = 0;   // 38
};

// The order of the lines is the contract, not the names: a call is compiled to a slot number. If
// get_Settings were missing, Navigate would move to slot 4 and reach the runtime's get_Source,
// which would write through the URI pointer. Unused methods must therefore stay, with the same
// arguments in size and number.
struct ICoreWebView2 : IUnknown {
  // The returned pointer carries a reference the caller has to release, as do the other interface
  // getters; ComPtr does this when filled through its address.
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;       // 3
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;                              // 4
  // Success means only that the load was accepted; how it ended comes with the completed event. A
  // failure has to be handled at the call itself, which is what ShellWindow's load_refused is for.
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;                                // 5
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;                       // 6
  // The webview keeps a reference to the handler, so a handler can be called for as long as the
  // webview lives. It must not assume that the window it was made for still exists; live() in
  // ShellWindow makes that check.
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;  // 7
  // The token is an 8-byte structure passed by value. On 32-bit x86 it takes two stack slots, so
  // the parameter's type matters even for remove methods that are never called.
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken token) = 0;  // 8
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* handler,
                                                       EventRegistrationToken* token) = 0;  // 9
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken token) = 0;   // 10
  // The placeholder fits only as long as the slot is unused: a pointer is a pointer to the table,
  // but the runtime would call Invoke on the object. Using the event needs the typed handler and
  // its IID first.
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown* handler, EventRegistrationToken* token) = 0;  // 11
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken token) = 0;    // 12
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown* handler, EventRegistrationToken* token) = 0;  // 13
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken token) = 0;   // 14
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                            EventRegistrationToken* token) = 0;  // 15
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) = 0;  // 16
  // Shares the handler type with top-level navigation, so the arguments do not say which of the
  // two it was. Only the registration does: a handler meant for one must not be added to both.
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                                EventRegistrationToken* token) = 0;  // 17
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken token) = 0;  // 18
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                                 EventRegistrationToken* token) = 0;  // 19
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken token) = 0;  // 20
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown* handler, EventRegistrationToken* token) = 0;  // 21
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken token) = 0;  // 22
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(IUnknown* handler, EventRegistrationToken* token) = 0;  // 23
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken token) = 0;  // 24
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                      EventRegistrationToken* token) = 0;  // 25
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken token) = 0;    // 26
  // The script runs in documents created later, before their own scripts. Registration is
  // asynchronous: a navigation started before the handler was called may still create its document
  // without the script.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;  // 27
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;  // 28
  // Runs in the document shown at that moment, unlike a script registered for document creation,
  // and its effects go when the next document comes.
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                                  ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;  // 29
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(int format, IStream* stream, IUnknown* handler) = 0;  // 30
  // Returns before the load, like Navigate, and starts a navigation with its own id and events.
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;                                             // 31
  // The text has to be valid JSON or the call fails; a bare word without quotation marks is
  // refused. Delivery is asynchronous, and a message overtaken by a navigation is dropped, which
  // is why ShellWindow holds messages back until the current document has loaded.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;                   // 32
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) = 0;                 // 33
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;  // 34
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) = 0;  // 35
  virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR method, LPCWSTR params,
                                                               IUnknown* handler) = 0;        // 36
  virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* pid) = 0;                    // 37
  virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* value) = 0;                           // 38
  virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* value) = 0;                        // 39
  virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;                                             // 40
  virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;                                          // 41
  virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR event, IUnknown** receiver) = 0;  // 42
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;                                               // 43
  // Raised when the page asks for another window, by script or by a link. Without a handler the
  // runtime decides alone and opens one.
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;  // 44
  virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken token) = 0;  // 45
  virtual HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(IUnknown* handler, EventRegistrationToken* token) = 0;  // 46
  virtual HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken token) = 0;  // 47
  virtual HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) = 0;                     // 48
  virtual HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR name, VARIANT* object) = 0; // 49
  virtual HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR name) = 0;             // 50
  virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;                                 // 51
  virtual HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(IUnknown* handler,
                                                                         EventRegistrationToken* token) = 0;  // 52
  virtual HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventRegistrationToken token) = 0;  // 53
  virtual HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* value) = 0;          // 54
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;  // 55
  virtual HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken token) = 0;  // 56
  // The URI may contain wildcards, and the filter must be in place before the navigation whose
  // requests it is to catch.
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, WebResourceContext context) = 0;  // 57
  virtual HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR uri, WebResourceContext context) = 0;  // 58
  virtual HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(IUnknown* handler, EventRegistrationToken* token) = 0;  // 59
  // Slot 60 ends the base interface. Later additions of the runtime live in derived interfaces
  // with IIDs of their own, so nothing may be appended here.
  virtual HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken token) = 0;  // 60
};

// The controller is the webview's side towards the window: place, visibility, focus and lifetime.
// The webview is obtained from it, and closing the controller ends that webview even if references
// to it remain.
struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;                         // 3
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;                          // 4
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;                             // 5
  // The rectangle is passed by value, in the client coordinates of the parent window. The webview
  // does not follow the parent's size by itself, so it has to be set again after each resize.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;                              // 6
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) = 0;                       // 7
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) = 0;                        // 8
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown* handler, EventRegistrationToken* token) = 0;  // 9
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken token) = 0;  // 10
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double factor) = 0;   // 11
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason reason) = 0;                    // 12
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown* handler, EventRegistrationToken* token) = 0;  // 13
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken token) = 0;  // 14
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown* handler, EventRegistrationToken* token) = 0;  // 15
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken token) = 0;        // 16
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown* handler, EventRegistrationToken* token) = 0;  // 17
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken token) = 0;       // 18
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown* handler, EventRegistrationToken* token) = 0;  // 19
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken token) = 0;  // 20
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;                       // 21
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;                        // 22
  // Child windows get no message when their parent moves; without this call, popups the runtime
  // places on the screen, such as lists and tooltips, can appear at the old position.
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;                  // 23
  // Ends the webview explicitly; releasing the last pointer is no substitute. Handlers may still
  // be on the stack when the wish to close arises, so ShellWindow retires the controller first and
  // closes it from a window message.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;                                              // 24
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) = 0;            // 25
};
struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  virtual HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color* color) = 0;             // 26
  // The runtime accepts only fully opaque or fully transparent colours; an alpha between 0 and 255
  // is refused.
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color color) = 0;              // 27
};

struct ICoreWebView2Environment : IUnknown {
  // Success only promises an answer: the controller itself comes through the handler, on the
  // thread that asked, and that thread must keep pumping messages to receive it.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;   // 3
  // All headers go into one string, separated by line breaks. The response starts with one
  // reference owned by the caller, and the event takes its own when the response is set.
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                              LPCWSTR headers,
                                                              ICoreWebView2WebResourceResponse** response) = 0;  // 4
  virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) = 0;            // 5
  virtual HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(IUnknown* handler, EventRegistrationToken* token) = 0;  // 6
  virtual HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken token) = 0;  // 7
};
// Environment2..4 only as links of the chain: their slots exist, we never call them.
struct ICoreWebView2Environment2 : ICoreWebView2Environment {
  // Occupies slot 8, so that the table goes on without a gap to the exit event at slot 12.
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceRequest(LPCWSTR uri, LPCWSTR method, IStream* content,
                                                             LPCWSTR headers, IUnknown** request) = 0;  // 8
};
struct ICoreWebView2Environment3 : ICoreWebView2Environment2 {
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2CompositionController(HWND parent, IUnknown* handler) = 0;  // 9
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2PointerInfo(IUnknown** info) = 0;       // 10
};
struct ICoreWebView2Environment4 : ICoreWebView2Environment3 {
  virtual HRESULT STDMETHODCALLTYPE GetProviderForHwnd(HWND hwnd, IUnknown** provider) = 0;   // 11
};
struct ICoreWebView2Environment5 : ICoreWebView2Environment4 {
  // Has to be registered before the last controller is closed, or the exit can pass unnoticed and
  // the wait for it runs to its limit.
  virtual HRESULT STDMETHODCALLTYPE add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;  // 12
  virtual HRESULT STDMETHODCALLTYPE remove_BrowserProcessExited(EventRegistrationToken token) = 0;  // 13
};

// What the runtime reads from the options object passed at environment creation. We implement
// it (the runtime calls the getters); strings returned are CoTaskMemAlloc'ed copies.
struct ICoreWebView2EnvironmentOptions : IUnknown {
  // The receiver frees the string, so each call has to allocate a new copy. Returning the address
  // of a member would make it free memory that does not belong to it.
  virtual HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) = 0;        // 3
  virtual HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) = 0;        // 4
  virtual HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) = 0;                          // 5
  virtual HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) = 0;                          // 6
  virtual HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) = 0;    // 7
  virtual HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) = 0;    // 8
  // A getter that reports success must also have written its value, since the caller reads it
  // without knowing a default of ours.
  virtual HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) = 0;  // 9
  virtual HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) = 0;   // 10
};

// The entry point exported by EmbeddedBrowserWebView.dll. `check_running_instance` is the 1-byte
// C++ bool; `runtime_type` 0 = installed runtime; `options` may be null.
using CreateEnvironmentFn = HRESULT(STDMETHODCALLTYPE*)(bool check_running_instance, int runtime_type,
                                                        PCWSTR user_data_folder, IUnknown* options,
                                                        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
// Narrow, because GetProcAddress takes export names only as char. The name and the signature above
// belong together: the lookup checks the name alone, and a wrong signature shows only when the
// function is called.
inline constexpr char kCreateEnvironmentExport[] = "CreateWebViewEnvironmentWithOptionsInternal";

// clang-format on

}  // namespace lumeno::webview2
