// Slot-order table test of our WebView2 declarations: each method, called through a vtable
// whose entry i records i, must land on the slot that Microsoft's WebView2 Win32 reference gives
// it (the slots below are written from the reference, not from the header).
#include "app/shell/webview2/webview2_abi.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <utility>

namespace lumeno::webview2 {
namespace {

// Checks hand-written COM interface declarations without starting a browser. Fake objects share
// one table of stub functions, and a call made through an interface pointer ends in the stub whose
// index the compiler derived from the declaration order. That stub leaves its index in this
// variable, and check() compares it with the expected number, so calls have to run one at a time
// on one thread. -1 means no stub has run since the last reset. A separate test at the end formats
// the interface IDs as text and compares them with literal strings.
int g_slot = -1;

// Entry i records i. Extra arguments of the real signature are ignored: on x64 they are in
// registers or caller-owned stack, so a callee that takes fewer is harmless for this probe.
template <int N>
HRESULT STDMETHODCALLTYPE probe(void*) {
  // N is fixed at compile time, so each instantiation stores a different number, and the stored
  // value alone tells which table entry was called. Nothing is read through the object pointer or
  // the other arguments, which is why the tests can pass null nearly everywhere.
  g_slot = N;
  return S_OK;
}

// Expands the index sequence into one probe instantiation per index, in ascending order: for
// indexes 0, 1, 2 the array holds probe<0>, probe<1>, probe<2>. The position in the array and the
// number the probe records therefore can't drift apart.
template <size_t... I>
std::array<void*, sizeof...(I)> make_vtable(std::index_sequence<I...>) {
  // The cast drops the function type so that all entries fit one array of plain pointers. The
  // compiler puts the real signature back at the call site, from the interface's own declaration.
  return {reinterpret_cast<void*>(&probe<static_cast<int>(I)>)...};
}

// Mimics the memory layout of a COM object, whose first pointer-sized field points to its method
// table. That field has to stay first, because a virtual call loads the table address from offset
// zero.
struct FakeObject {
  void** vtable;
};

// Shared by all fake objects. Valid slots are 0 to 79, and the highest one the tests expect is 60.
// A row for a slot of 80 or more needs a larger table, otherwise the call would fetch its target
// from beyond the array.
std::array<void*, 80> g_vtable = make_vtable(std::make_index_sequence<80>());

// Gives back a fake object viewed as the requested interface. The static is created once per
// Interface type and lives until the program ends, so callers neither own nor release the pointer.
// IUnknown's three methods occupy slots 0 to 2 and hit probes too, so QueryInterface on this
// object would return S_OK without filling in its output pointer.
template <class Interface>
Interface* object() {
  static FakeObject fake{g_vtable.data()};
  return reinterpret_cast<Interface*>(&fake);
}

// One expectation: a label for failure messages, the zero-based slot, and a closure making exactly
// one interface call. Slots include the three IUnknown entries, so the first method an interface
// adds directly on top of IUnknown is 3. Closures may capture a test's locals by reference because
// check() runs them before the full expression that created them ends.
struct Row {
  const char* method;
  int slot;
  std::function<void()> call;
};

void check(const std::vector<Row>& rows) {
  // All rows share the one expectation below, so its line number can't tell them apart; the trace
  // adds the method name to a failure.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method);
    // Clears the previous row's result. Without this, two neighbouring rows expecting the same
    // slot, such as the two Invoke rows that both expect 3, could let the second pass on a number
    // left by the first.
    g_slot = -1;
    row.call();
    // A non-fatal check, so one misplaced method doesn't hide the rows after it. The size of the
    // shift is itself a clue: if one declaration were missing ahead of a method expected at 12,
    // this would report 11.
    EXPECT_EQ(g_slot, row.slot);
  }
}

TEST(WebView2Abi, EnvironmentSlots) {
  // Using the derived interface covers the inherited part as well. Slots 6 to 11 have no row of
  // their own, yet 12 and 13 come out right only if exactly the right number of entries precedes
  // them.
  auto* e = object<ICoreWebView2Environment5>();
  // The add_ call takes its address and the remove_ call takes it by value. The probes never write
  // to it, so it stays zero.
  EventRegistrationToken t{};
  check({
      {"CreateCoreWebView2Controller", 3,
       [&] { e->CreateCoreWebView2Controller(nullptr, nullptr); }},
      {"CreateWebResourceResponse", 4,
       [&] { e->CreateWebResourceResponse(nullptr, 0, nullptr, nullptr, nullptr); }},
      {"get_BrowserVersionString", 5, [&] { e->get_BrowserVersionString(nullptr); }},
      {"add_BrowserProcessExited", 12, [&] { e->add_BrowserProcessExited(nullptr, &t); }},
      {"remove_BrowserProcessExited", 13, [&] { e->remove_BrowserProcessExited(t); }},
  });
}

TEST(WebView2Abi, EnvironmentOptionsSlots) {
  // These rows cover slots 3 to 10 without a gap, so swapping any two of the eight methods,
  // including a getter with its setter, shows up here.
  auto* o = object<ICoreWebView2EnvironmentOptions>();
  check({
      {"get_AdditionalBrowserArguments", 3, [&] { o->get_AdditionalBrowserArguments(nullptr); }},
      {"put_AdditionalBrowserArguments", 4, [&] { o->put_AdditionalBrowserArguments(nullptr); }},
      {"get_Language", 5, [&] { o->get_Language(nullptr); }},
      {"put_Language", 6, [&] { o->put_Language(nullptr); }},
      {"get_TargetCompatibleBrowserVersion", 7,
       [&] { o->get_TargetCompatibleBrowserVersion(nullptr); }},
      {"put_TargetCompatibleBrowserVersion", 8,
       [&] { o->put_TargetCompatibleBrowserVersion(nullptr); }},
      {"get_AllowSingleSignOnUsingOSPrimaryAccount", 9,
       [&] { o->get_AllowSingleSignOnUsingOSPrimaryAccount(nullptr); }},
      {"put_AllowSingleSignOnUsingOSPrimaryAccount", 10,
       [&] { o->put_AllowSingleSignOnUsingOSPrimaryAccount(FALSE); }},
  });
}

TEST(WebView2Abi, ControllerSlots) {
  auto* c = object<ICoreWebView2Controller2>();
  // put_Bounds and SetBoundsAndZoomFactor take the rectangle by value. On x64 a structure of this
  // size travels as a pointer to a caller's copy, so the probe can ignore it like any other
  // argument.
  RECT r{};
  check({
      {"put_IsVisible", 4, [&] { c->put_IsVisible(TRUE); }},
      {"get_Bounds", 5, [&] { c->get_Bounds(&r); }},
      {"put_Bounds", 6, [&] { c->put_Bounds(r); }},
      {"SetBoundsAndZoomFactor", 11, [&] { c->SetBoundsAndZoomFactor(r, 1.0); }},
      {"MoveFocus", 12, [&] { c->MoveFocus(kMoveFocusProgrammatic); }},
      {"get_ParentWindow", 21, [&] { c->get_ParentWindow(nullptr); }},
      {"NotifyParentWindowPositionChanged", 23, [&] { c->NotifyParentWindowPositionChanged(); }},
      {"Close", 24, [&] { c->Close(); }},
      {"get_CoreWebView2", 25, [&] { c->get_CoreWebView2(nullptr); }},
      {"put_DefaultBackgroundColor", 27,
       [&] {
         // The colour has no effect on the result. What counts is the slot, 27, which follows the
         // whole of the base interface, whose get_CoreWebView2 sits at 25, plus one entry at 26.
         c->put_DefaultBackgroundColor(Color{255, 0, 0, 0});
       }},
  });
}

TEST(WebView2Abi, WebViewSlots) {
  // Rows are spread over a long interface, so each one also verifies how many entries lie between
  // it and the row before. For example, Navigate at 5 after get_Settings at 3 leaves room for
  // exactly one method at 4. When inserting or removing a declaration, expect every later row to
  // move with it.
  auto* w = object<ICoreWebView2>();
  EventRegistrationToken t{};
  check({
      {"get_Settings", 3, [&] { w->get_Settings(nullptr); }},
      {"Navigate", 5, [&] { w->Navigate(nullptr); }},
      {"NavigateToString", 6, [&] { w->NavigateToString(nullptr); }},
      {"add_NavigationStarting", 7, [&] { w->add_NavigationStarting(nullptr, &t); }},
      {"add_ContentLoading", 9, [&] { w->add_ContentLoading(nullptr, &t); }},
      {"add_NavigationCompleted", 15, [&] { w->add_NavigationCompleted(nullptr, &t); }},
      {"add_FrameNavigationStarting", 17, [&] { w->add_FrameNavigationStarting(nullptr, &t); }},
      {"add_ProcessFailed", 25, [&] { w->add_ProcessFailed(nullptr, &t); }},
      {"AddScriptToExecuteOnDocumentCreated", 27,
       [&] { w->AddScriptToExecuteOnDocumentCreated(nullptr, nullptr); }},
      {"ExecuteScript", 29, [&] { w->ExecuteScript(nullptr, nullptr); }},
      {"Reload", 31, [&] { w->Reload(); }},
      {"PostWebMessageAsJson", 32, [&] { w->PostWebMessageAsJson(nullptr); }},
      {"PostWebMessageAsString", 33, [&] { w->PostWebMessageAsString(nullptr); }},
      {"add_WebMessageReceived", 34, [&] { w->add_WebMessageReceived(nullptr, &t); }},
      {"remove_WebMessageReceived", 35, [&] { w->remove_WebMessageReceived(t); }},
      {"get_BrowserProcessId", 37, [&] { w->get_BrowserProcessId(nullptr); }},
      {"Stop", 43, [&] { w->Stop(); }},
      {"add_NewWindowRequested", 44, [&] { w->add_NewWindowRequested(nullptr, &t); }},
      {"get_DocumentTitle", 48, [&] { w->get_DocumentTitle(nullptr); }},
      {"OpenDevToolsWindow", 51, [&] { w->OpenDevToolsWindow(); }},
      {"add_WebResourceRequested", 55, [&] { w->add_WebResourceRequested(nullptr, &t); }},
      {"AddWebResourceRequestedFilter", 57,
       [&] { w->AddWebResourceRequestedFilter(nullptr, kWebResourceContextAll); }},
      {"remove_WindowCloseRequested", 60, [&] { w->remove_WindowCloseRequested(t); }},
  });
}

TEST(WebView2Abi, SettingsSlots) {
  // Settings come as getter and setter pairs, with the getter on the odd slot and the setter on
  // the following even one. Testing the setter is enough to notice a reversed pair, since it would
  // then land on an odd number.
  auto* s = object<ICoreWebView2Settings3>();
  check({
      {"put_IsScriptEnabled", 4, [&] { s->put_IsScriptEnabled(TRUE); }},
      {"put_IsWebMessageEnabled", 6, [&] { s->put_IsWebMessageEnabled(TRUE); }},
      {"put_IsStatusBarEnabled", 10, [&] { s->put_IsStatusBarEnabled(FALSE); }},
      {"put_AreDevToolsEnabled", 12, [&] { s->put_AreDevToolsEnabled(FALSE); }},
      {"put_AreDefaultContextMenusEnabled", 14,
       [&] { s->put_AreDefaultContextMenusEnabled(FALSE); }},
      {"put_AreHostObjectsAllowed", 16, [&] { s->put_AreHostObjectsAllowed(FALSE); }},
      {"put_IsZoomControlEnabled", 18, [&] { s->put_IsZoomControlEnabled(FALSE); }},
      {"put_IsBuiltInErrorPageEnabled", 20, [&] { s->put_IsBuiltInErrorPageEnabled(FALSE); }},
      {"put_UserAgent", 22, [&] { s->put_UserAgent(nullptr); }},
      {"put_AreBrowserAcceleratorKeysEnabled", 24,
       [&] { s->put_AreBrowserAcceleratorKeysEnabled(FALSE); }},
  });
  // The same numbering goes on through the later interface versions: the first setter here is 26,
  // right after the pair that ended at 24. An entry lost in any version along the inheritance
  // chain shifts the rows that follow it.
  auto* s9 = object<ICoreWebView2Settings9>();
  check({
      {"put_IsPasswordAutosaveEnabled", 26, [&] { s9->put_IsPasswordAutosaveEnabled(FALSE); }},
      {"put_IsGeneralAutofillEnabled", 28, [&] { s9->put_IsGeneralAutofillEnabled(FALSE); }},
      {"put_IsPinchZoomEnabled", 30, [&] { s9->put_IsPinchZoomEnabled(FALSE); }},
      {"put_IsSwipeNavigationEnabled", 32, [&] { s9->put_IsSwipeNavigationEnabled(FALSE); }},
      {"put_HiddenPdfToolbarItems", 34, [&] { s9->put_HiddenPdfToolbarItems(0); }},
      {"put_IsReputationCheckingRequired", 36, [&] { s9->put_IsReputationCheckingRequired(TRUE); }},
      {"get_IsNonClientRegionSupportEnabled", 37,
       [&] { s9->get_IsNonClientRegionSupportEnabled(nullptr); }},
      {"put_IsNonClientRegionSupportEnabled", 38,
       [&] { s9->put_IsNonClientRegionSupportEnabled(TRUE); }},
  });
}

TEST(WebView2Abi, EventArgumentSlots) {
  // Each interface restarts its own methods at 3, so labels carry the interface name. Equal method
  // names don't imply equal slots: get_NavigationId is 4, 5 or 9 depending on the event. These
  // closures capture nothing and fetch their fake object inside the call.
  check({
      {"WebMessageReceivedEventArgs::get_Source", 3,
       [] { object<ICoreWebView2WebMessageReceivedEventArgs>()->get_Source(nullptr); }},
      {"WebMessageReceivedEventArgs::get_WebMessageAsJson", 4,
       [] { object<ICoreWebView2WebMessageReceivedEventArgs>()->get_WebMessageAsJson(nullptr); }},
      {"NavigationStartingEventArgs::get_Uri", 3,
       [] { object<ICoreWebView2NavigationStartingEventArgs>()->get_Uri(nullptr); }},
      {"NavigationStartingEventArgs::put_Cancel", 8,
       [] { object<ICoreWebView2NavigationStartingEventArgs>()->put_Cancel(TRUE); }},
      {"ContentLoadingEventArgs::get_IsErrorPage", 3,
       [] { object<ICoreWebView2ContentLoadingEventArgs>()->get_IsErrorPage(nullptr); }},
      {"ContentLoadingEventArgs::get_NavigationId", 4,
       [] { object<ICoreWebView2ContentLoadingEventArgs>()->get_NavigationId(nullptr); }},
      {"NavigationCompletedEventArgs::get_IsSuccess", 3,
       [] { object<ICoreWebView2NavigationCompletedEventArgs>()->get_IsSuccess(nullptr); }},
      {"NavigationCompletedEventArgs::get_WebErrorStatus", 4,
       [] { object<ICoreWebView2NavigationCompletedEventArgs>()->get_WebErrorStatus(nullptr); }},
      {"NavigationCompletedEventArgs::get_NavigationId", 5,
       [] { object<ICoreWebView2NavigationCompletedEventArgs>()->get_NavigationId(nullptr); }},
      {"NavigationStartingEventArgs::get_NavigationId", 9,
       [] { object<ICoreWebView2NavigationStartingEventArgs>()->get_NavigationId(nullptr); }},
      {"NewWindowRequestedEventArgs::put_Handled", 6,
       [] { object<ICoreWebView2NewWindowRequestedEventArgs>()->put_Handled(TRUE); }},
      {"NewWindowRequestedEventArgs::get_WindowFeatures", 10,
       [] { object<ICoreWebView2NewWindowRequestedEventArgs>()->get_WindowFeatures(nullptr); }},
      {"WebResourceRequestedEventArgs::get_Request", 3,
       [] { object<ICoreWebView2WebResourceRequestedEventArgs>()->get_Request(nullptr); }},
      {"WebResourceRequestedEventArgs::put_Response", 5,
       [] { object<ICoreWebView2WebResourceRequestedEventArgs>()->put_Response(nullptr); }},
      {"WebResourceRequestedEventArgs::get_ResourceContext", 7,
       [] { object<ICoreWebView2WebResourceRequestedEventArgs>()->get_ResourceContext(nullptr); }},
      {"WebResourceRequest::get_Uri", 3,
       [] { object<ICoreWebView2WebResourceRequest>()->get_Uri(nullptr); }},
      {"WebResourceRequest::get_Headers", 9,
       [] { object<ICoreWebView2WebResourceRequest>()->get_Headers(nullptr); }},
      {"WebResourceResponse::put_ReasonPhrase", 9,
       [] { object<ICoreWebView2WebResourceResponse>()->put_ReasonPhrase(nullptr); }},
      {"BrowserProcessExitedEventArgs::get_BrowserProcessId", 4,
       [] { object<ICoreWebView2BrowserProcessExitedEventArgs>()->get_BrowserProcessId(nullptr); }},
      {"EnvironmentCompletedHandler::Invoke", 3,
       [] {
         // For handler interfaces the direction is reversed in real use: WebView2 calls Invoke on
         // an object the host supplies. The slot still has to be 3, because the caller finds the
         // method by position only.
         object<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>()->Invoke(S_OK,
                                                                                      nullptr);
       }},
      {"WebMessageReceivedEventHandler::Invoke", 3,
       [] { object<ICoreWebView2WebMessageReceivedEventHandler>()->Invoke(nullptr, nullptr); }},
  });
}

// The IIDs as Microsoft's WebView2 Win32 reference writes them, against our numeric constants.
TEST(WebView2Abi, IidsMatchTheirTextualForm) {
  // Refers to the constant itself instead of copying it, so the constants have to outlive the
  // table. The text is the independent side of the comparison.
  struct IidRow {
    const IID& iid;
    const wchar_t* text;
  };
  // Each row ties one constant to one string, so two constants with exchanged values fail on both
  // rows. A wrong ID would still compile and would only surface at run time, typically as a
  // QueryInterface call answering E_NOINTERFACE.
  const IidRow rows[] = {
      {kIidEnvironment, L"{B96D755E-0319-4E92-A296-23436F46A1FC}"},
      {kIidEnvironment5, L"{319E423D-E0D7-4B8D-9254-AE9475DE9B17}"},
      {kIidEnvironmentOptions, L"{2FDE08A8-1E9A-4766-8C05-95A9CEB9D1C5}"},
      {kIidController, L"{4D00C0D1-9434-4EB6-8078-8697A560334F}"},
      {kIidController2, L"{C979903E-D4CA-4228-92EB-47EE3FA96EAB}"},
      {kIidWebView, L"{76ECEACB-0462-4D94-AC83-423A6793775E}"},
      {kIidSettings, L"{E562E4F0-D7FA-43AC-8D71-C05150499F00}"},
      {kIidSettings2, L"{EE9A0F68-F46C-4E32-AC23-EF8CAC224D2A}"},
      {kIidSettings3, L"{FDB5AB74-AF33-4854-84F0-0A631DEB5EBA}"},
      {kIidSettings4, L"{CB56846C-4168-4D53-B04F-03B6D6796FF2}"},
      {kIidSettings5, L"{183E7052-1D03-43A0-AB99-98E043B66B39}"},
      {kIidSettings6, L"{11CB3ACD-9BC8-43B8-83BF-F40753714F87}"},
      {kIidSettings7, L"{488DC902-35EF-42D2-BC7D-94B65C4BC49C}"},
      {kIidSettings8, L"{9E6B0E8F-86AD-4E81-8147-A9B5EDB68650}"},
      {kIidSettings9, L"{0528A73B-E92D-49F4-927A-E547DDDAA37D}"},
      {kIidWebMessageReceivedEventArgs, L"{0F99A40C-E962-4207-9E92-E3D542EFF849}"},
      {kIidNavigationStartingEventArgs, L"{5B495469-E119-438A-9B18-7604F25F2E49}"},
      {kIidNavigationCompletedEventArgs, L"{30D68B7D-20D9-4752-A9CA-EC8448FBB5C1}"},
      {kIidNewWindowRequestedEventArgs, L"{34ACB11C-FC37-4418-9132-F9C21D1EAFB9}"},
      {kIidWebResourceRequestedEventArgs, L"{453E667F-12C7-49D4-BE6D-DDBE7956F57A}"},
      {kIidWebResourceRequest, L"{97055CD4-512C-4264-8B5F-E3F446CEA6A5}"},
      {kIidWebResourceResponse, L"{AAFCC94F-FA27-48FD-97DF-830EF75AAEC9}"},
      {kIidBrowserProcessExitedEventArgs, L"{1F00663F-AF8C-4782-9CDD-DD01C52E34CB}"},
      {kIidEnvironmentCompletedHandler, L"{4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D}"},
      {kIidControllerCompletedHandler, L"{6C4819F3-C9B7-4260-8127-C9F5BDE7F68C}"},
      {kIidWebMessageReceivedEventHandler, L"{57213F19-00E6-49FA-8E07-898EA01ECBD2}"},
      {kIidNavigationStartingEventHandler, L"{9ADBE429-F36D-432B-9DDC-F8881FBD76E3}"},
      {kIidNavigationCompletedEventHandler, L"{D33A35BF-1C49-4F98-93AB-006E0533FE1C}"},
      {kIidNewWindowRequestedEventHandler, L"{D4C185FE-C81C-4989-97AF-2D3FA7AB5651}"},
      {kIidWebResourceRequestedEventHandler, L"{AB00B74C-15F1-4646-80E8-E76341D25D71}"},
      {kIidAddScriptCompletedHandler, L"{B99369F3-9B11-47B5-BC6F-8E7895FCEA17}"},
      {kIidExecuteScriptCompletedHandler, L"{49511172-CC67-4BCA-9923-137112F4C4CC}"},
      {kIidBrowserProcessExitedEventHandler, L"{FA504257-A216-4911-A860-FE8825712861}"},
      {kIidProcessFailedEventArgs, L"{8155A9A4-1474-4A86-8CAE-151B0FA6B8CA}"},
      {kIidProcessFailedEventHandler, L"{79E0AEA4-990B-42D9-AA1D-0FCC2E5BC7F1}"},
      {kIidContentLoadingEventArgs, L"{0C8A1275-9B6B-4901-87AD-70DF25BAFA6E}"},
      {kIidContentLoadingEventHandler, L"{364471E7-F2BE-4910-BDBA-D72077D51C4B}"},
  };
  // StringFromGUID2 writes braces, hyphens and uppercase hex digits, and the comparison is
  // case-sensitive, so new strings in the table need that same form.
  for (const IidRow& row : rows) {
    // The formatted ID takes 38 characters plus a terminator, 39 in total, so 64 leaves room to
    // spare.
    wchar_t text[64] = {};
    // The function returns 0 when the buffer is too small. Stopping the test there avoids
    // comparing text that was never written.
    ASSERT_GT(StringFromGUID2(row.iid, text, 64), 0);
    // No trace is needed here, since a mismatch prints both strings and the expected one
    // identifies the row.
    EXPECT_STREQ(text, row.text);
  }
}

}  // namespace
}  // namespace lumeno::webview2
