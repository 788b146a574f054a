// The WebView2 interfaces the window uses, declared here as plain vtables:
// each interface is a pointer to its table of functions, and each table lists
// every slot up to the last one the window calls, in the runtime's order.
// Slots the window never calls are named but untyped (Slot). The size of each
// table is checked against its published slot count, so a missed or an extra
// slot fails the build. The loader's three exports follow at the end.
//
// Strings the runtime returns (LPWSTR*) are the caller's to free with
// CoTaskMemFree. Every event and completion handler is an object of ours
// whose table is QueryInterface, AddRef, Release, Invoke.
#pragma once

#include <windows.h>
#include <objidl.h>

#include <cstdint>

namespace velmo::shell::wv2 {

using Slot = void*;

// Self is the interface that derives from this table, so the first parameter of each call has that
// interface's own pointer type. As a base it fills slots 0 to 2, and the first entry a derived
// table declares is slot 3.
template <class Self>
struct UnknownSlots {
  // On success the pointer written out carries a reference of its own, which the receiver must
  // Release.
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(Self*, REFIID, void**);
  ULONG(STDMETHODCALLTYPE* AddRef)(Self*);
  ULONG(STDMETHODCALLTYPE* Release)(Self*);
};

// Written by the add_ methods to name one registration. The matching remove_ slots are untyped
// here, so removing a handler means first giving its slot a real signature.
struct Token {
  std::int64_t value;
};

// Passed by value as four bytes, so the field order is part of the call: alpha comes first, and
// opaque red is {255, 255, 0, 0}.
struct Color {
  BYTE A, R, G, B;
};

// COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL
inline constexpr int kResourceContextAll = 0;
// COREWEBVIEW2_PROCESS_FAILED_KIND: the two that end the page. The others
// (2 the page's renderer unresponsive, reported again while it stays so; 3 an
// inner frame's renderer; 4 utility; 5 sandbox helper; 6 GPU, started again
// by the runtime; 7 and 8 plugins; 9 unknown) leave it running.
inline constexpr int kBrowserProcessExited = 0;
inline constexpr int kRenderProcessExited = 1;

// The tables name one another's interfaces: a handler takes a Controller*, whose table in turn
// hands out a WebView*. Only pointers are used, so these incomplete types are enough until each
// struct is defined.
struct Environment;
struct Controller;
struct Controller2;
struct WebView;
struct Settings;
struct NavigationStartingArgs;
struct NavigationCompletedArgs;
struct ProcessFailedArgs;
struct WebMessageReceivedArgs;
struct NewWindowRequestedArgs;
struct WebResourceRequestedArgs;
struct WebResourceRequest;
struct WebResourceResponse;
struct Deferral;

// A handler interface: IUnknown and Invoke(a, b).
template <class Self, class A, class B>
struct HandlerVtbl : UnknownSlots<Self> {
  // Slot 3, straight after the three of IUnknown. A and B are the two arguments after the object
  // itself: a result code and a result for completions, the sender and its arguments for events.
  HRESULT(STDMETHODCALLTYPE* Invoke)(Self*, A, B);
};

// Name can appear in its own table type because only a pointer to that table is stored. The
// runtime finds the functions through the first pointer-sized field of the object it is given, so
// an object passed as a Name* must begin with vt. The assertion has no semicolon; each use
// supplies it.
#define VELMO_WV2_HANDLER(Name, A, B)        \
  struct Name {                              \
    const HandlerVtbl<Name, A, B>* vt;       \
  };                                         \
  static_assert(sizeof(HandlerVtbl<Name, A, B>) == 4 * sizeof(void*))

// In a completion handler the HRESULT tells how the operation ended, and the second argument is to
// be used only when it succeeded. The interface pointer is lent for the length of Invoke; keeping
// it longer takes an AddRef.
VELMO_WV2_HANDLER(EnvironmentCompletedHandler, HRESULT, Environment*);
VELMO_WV2_HANDLER(ControllerCompletedHandler, HRESULT, Controller*);
// The string is the new script's id. It is an input lent to the handler, not one of the LPWSTR*
// results, so the handler must not free it.
VELMO_WV2_HANDLER(AddScriptCompletedHandler, HRESULT, LPCWSTR);
VELMO_WV2_HANDLER(NavigationStartingHandler, WebView*, NavigationStartingArgs*);
VELMO_WV2_HANDLER(NavigationCompletedHandler, WebView*, NavigationCompletedArgs*);
VELMO_WV2_HANDLER(ProcessFailedHandler, WebView*, ProcessFailedArgs*);
VELMO_WV2_HANDLER(WebMessageReceivedHandler, WebView*, WebMessageReceivedArgs*);
VELMO_WV2_HANDLER(NewWindowRequestedHandler, WebView*, NewWindowRequestedArgs*);
VELMO_WV2_HANDLER(WebResourceRequestedHandler, WebView*, WebResourceRequestedArgs*);
// This event has no argument interface of its own, hence the plain IUnknown.
VELMO_WV2_HANDLER(WindowCloseRequestedHandler, WebView*, IUnknown*);
#undef VELMO_WV2_HANDLER

// ICoreWebView2Environment
struct EnvironmentVtbl : UnknownSlots<Environment> {
  // Asynchronous: the returned HRESULT says only whether the work was started. The controller, or
  // the failure, comes later through the handler, on a thread that must be pumping messages.
  HRESULT(STDMETHODCALLTYPE* CreateCoreWebView2Controller)(Environment*, HWND, ControllerCompletedHandler*);
  // The new response comes back with a reference that the caller releases, also after passing it
  // to put_Response.
  HRESULT(STDMETHODCALLTYPE* CreateWebResourceResponse)(Environment*, IStream* content, int status, LPCWSTR reason,
                                                        LPCWSTR headers, WebResourceResponse** out);
};
// Three inherited slots and two declared here. These checks count slots but do not see their
// order: two entries swapped would still build, and each call would then reach the other's
// function.
static_assert(sizeof(EnvironmentVtbl) == 5 * sizeof(void*));
struct Environment {
  const EnvironmentVtbl* vt;
};

// ICoreWebView2Controller
struct ControllerVtbl : UnknownSlots<Controller> {
  // A placeholder that holds its position. Deleting it would move put_IsVisible from slot 4 to
  // slot 3, so the call would land in get_IsVisible.
  Slot get_IsVisible;
  HRESULT(STDMETHODCALLTYPE* put_IsVisible)(Controller*, BOOL);
  Slot get_Bounds;
  // The rectangle goes by value and is in the parent window's client coordinates. The real RECT
  // type has to stand here, since the compiler picks the way of passing a struct from its size.
  HRESULT(STDMETHODCALLTYPE* put_Bounds)(Controller*, RECT);
  Slot get_ZoomFactor;
  Slot put_ZoomFactor;
  Slot add_ZoomFactorChanged;
  Slot remove_ZoomFactorChanged;
  Slot SetBoundsAndZoomFactor;
  // The reason is an enumeration in the runtime's interface; an int has the same size and passing.
  HRESULT(STDMETHODCALLTYPE* MoveFocus)(Controller*, int reason);
  Slot add_MoveFocusRequested;
  Slot remove_MoveFocusRequested;
  Slot add_GotFocus;
  Slot remove_GotFocus;
  Slot add_LostFocus;
  Slot remove_LostFocus;
  Slot add_AcceleratorKeyPressed;
  Slot remove_AcceleratorKeyPressed;
  Slot get_ParentWindow;
  Slot put_ParentWindow;
  HRESULT(STDMETHODCALLTYPE* NotifyParentWindowPositionChanged)(Controller*);
  // Shuts the web view down but releases nothing: references to the controller and its WebView
  // still have to be released.
  HRESULT(STDMETHODCALLTYPE* Close)(Controller*);
  HRESULT(STDMETHODCALLTYPE* get_CoreWebView2)(Controller*, WebView**);
};
// 3 inherited and 23 declared slots make 26, or 208 bytes where a pointer has 8.
static_assert(sizeof(ControllerVtbl) == 26 * sizeof(void*));
struct Controller {
  const ControllerVtbl* vt;
};

// ICoreWebView2Controller2: the controller's slots, then the default
// background colour.
struct Controller2Vtbl {
  // Held as a member, not a base, so the entries in it still take a Controller*. Calling one of
  // them through a Controller2 needs the pointer cast.
  ControllerVtbl base;
  Slot get_DefaultBackgroundColor;
  HRESULT(STDMETHODCALLTYPE* put_DefaultBackgroundColor)(Controller2*, Color);
};
static_assert(sizeof(Controller2Vtbl) == 28 * sizeof(void*));
struct Controller2 {
  const Controller2Vtbl* vt;
};

// ICoreWebView2
struct WebViewVtbl : UnknownSlots<WebView> {
  HRESULT(STDMETHODCALLTYPE* get_Settings)(WebView*, Settings**);
  HRESULT(STDMETHODCALLTYPE* get_Source)(WebView*, LPWSTR*);
  // Returns before the page has loaded; the outcome is reported through NavigationCompleted.
  HRESULT(STDMETHODCALLTYPE* Navigate)(WebView*, LPCWSTR);
  Slot NavigateToString;
  HRESULT(STDMETHODCALLTYPE* add_NavigationStarting)(WebView*, NavigationStartingHandler*, Token*);
  Slot remove_NavigationStarting;
  Slot add_ContentLoading;
  Slot remove_ContentLoading;
  Slot add_SourceChanged;
  Slot remove_SourceChanged;
  Slot add_HistoryChanged;
  Slot remove_HistoryChanged;
  HRESULT(STDMETHODCALLTYPE* add_NavigationCompleted)(WebView*, NavigationCompletedHandler*, Token*);
  Slot remove_NavigationCompleted;
  Slot add_FrameNavigationStarting;
  Slot remove_FrameNavigationStarting;
  Slot add_FrameNavigationCompleted;
  Slot remove_FrameNavigationCompleted;
  Slot add_ScriptDialogOpening;
  Slot remove_ScriptDialogOpening;
  Slot add_PermissionRequested;
  Slot remove_PermissionRequested;
  HRESULT(STDMETHODCALLTYPE* add_ProcessFailed)(WebView*, ProcessFailedHandler*, Token*);
  Slot remove_ProcessFailed;
  // Takes effect for documents created afterwards, not for one already loaded, so a script the
  // first page needs must be added before Navigate.
  HRESULT(STDMETHODCALLTYPE* AddScriptToExecuteOnDocumentCreated)(WebView*, LPCWSTR, AddScriptCompletedHandler*);
  Slot RemoveScriptToExecuteOnDocumentCreated;
  Slot ExecuteScript;
  Slot CapturePreview;
  Slot Reload;
  // The text must be valid JSON, or the call fails. The page receives the parsed value, not the
  // text.
  HRESULT(STDMETHODCALLTYPE* PostWebMessageAsJson)(WebView*, LPCWSTR);
  Slot PostWebMessageAsString;
  // Messages arrive only while put_IsWebMessageEnabled in the settings leaves them on.
  HRESULT(STDMETHODCALLTYPE* add_WebMessageReceived)(WebView*, WebMessageReceivedHandler*, Token*);
  Slot remove_WebMessageReceived;
  Slot CallDevToolsProtocolMethod;
  Slot get_BrowserProcessId;
  Slot get_CanGoBack;
  Slot get_CanGoForward;
  Slot GoBack;
  Slot GoForward;
  Slot GetDevToolsProtocolEventReceiver;
  Slot Stop;
  HRESULT(STDMETHODCALLTYPE* add_NewWindowRequested)(WebView*, NewWindowRequestedHandler*, Token*);
  Slot remove_NewWindowRequested;
  Slot add_DocumentTitleChanged;
  Slot remove_DocumentTitleChanged;
  Slot get_DocumentTitle;
  Slot AddHostObjectToScript;
  Slot RemoveHostObjectFromScript;
  Slot OpenDevToolsWindow;
  Slot add_ContainsFullScreenElementChanged;
  Slot remove_ContainsFullScreenElementChanged;
  Slot get_ContainsFullScreenElement;
  // The handler alone receives nothing: the event is raised only for requests that match a filter
  // added with AddWebResourceRequestedFilter.
  HRESULT(STDMETHODCALLTYPE* add_WebResourceRequested)(WebView*, WebResourceRequestedHandler*, Token*);
  Slot remove_WebResourceRequested;
  // The uri may hold wildcards, and context narrows the match by kind of resource;
  // kResourceContextAll leaves it open to every kind.
  HRESULT(STDMETHODCALLTYPE* AddWebResourceRequestedFilter)(WebView*, LPCWSTR uri, int context);
  Slot RemoveWebResourceRequestedFilter;
  HRESULT(STDMETHODCALLTYPE* add_WindowCloseRequested)(WebView*, WindowCloseRequestedHandler*, Token*);
};
// 3 inherited and 57 declared slots; add_WindowCloseRequested is slot 59.
static_assert(sizeof(WebViewVtbl) == 60 * sizeof(void*));
struct WebView {
  const WebViewVtbl* vt;
};

// ICoreWebView2Settings
struct SettingsVtbl : UnknownSlots<Settings> {
  Slot get_IsScriptEnabled;
  Slot put_IsScriptEnabled;
  Slot get_IsWebMessageEnabled;
  // Settings apply from the next navigation, so they belong before the first Navigate.
  HRESULT(STDMETHODCALLTYPE* put_IsWebMessageEnabled)(Settings*, BOOL);
  Slot get_AreDefaultScriptDialogsEnabled;
  Slot put_AreDefaultScriptDialogsEnabled;
  Slot get_IsStatusBarEnabled;
  HRESULT(STDMETHODCALLTYPE* put_IsStatusBarEnabled)(Settings*, BOOL);
  Slot get_AreDevToolsEnabled;
  HRESULT(STDMETHODCALLTYPE* put_AreDevToolsEnabled)(Settings*, BOOL);
  Slot get_AreDefaultContextMenusEnabled;
  HRESULT(STDMETHODCALLTYPE* put_AreDefaultContextMenusEnabled)(Settings*, BOOL);
  Slot get_AreHostObjectsAllowed;
  HRESULT(STDMETHODCALLTYPE* put_AreHostObjectsAllowed)(Settings*, BOOL);
  Slot get_IsZoomControlEnabled;
  HRESULT(STDMETHODCALLTYPE* put_IsZoomControlEnabled)(Settings*, BOOL);
};
static_assert(sizeof(SettingsVtbl) == 19 * sizeof(void*));
struct Settings {
  const SettingsVtbl* vt;
};

// ICoreWebView2NavigationStartingEventArgs
struct NavigationStartingArgsVtbl : UnknownSlots<NavigationStartingArgs> {
  HRESULT(STDMETHODCALLTYPE* get_Uri)(NavigationStartingArgs*, LPWSTR*);
  HRESULT(STDMETHODCALLTYPE* get_IsUserInitiated)(NavigationStartingArgs*, BOOL*);
  Slot get_IsRedirected;
  Slot get_RequestHeaders;
  Slot get_Cancel;
  // Has effect only while the event is being handled; once Invoke has returned, the navigation
  // goes its way.
  HRESULT(STDMETHODCALLTYPE* put_Cancel)(NavigationStartingArgs*, BOOL);
};
static_assert(sizeof(NavigationStartingArgsVtbl) == 9 * sizeof(void*));
struct NavigationStartingArgs {
  const NavigationStartingArgsVtbl* vt;
};

// ICoreWebView2NavigationCompletedEventArgs
struct NavigationCompletedArgsVtbl : UnknownSlots<NavigationCompletedArgs> {
  HRESULT(STDMETHODCALLTYPE* get_IsSuccess)(NavigationCompletedArgs*, BOOL*);
  HRESULT(STDMETHODCALLTYPE* get_WebErrorStatus)(NavigationCompletedArgs*, int*);
};
static_assert(sizeof(NavigationCompletedArgsVtbl) == 5 * sizeof(void*));
struct NavigationCompletedArgs {
  const NavigationCompletedArgsVtbl* vt;
};

// ICoreWebView2ProcessFailedEventArgs
struct ProcessFailedArgsVtbl : UnknownSlots<ProcessFailedArgs> {
  // Writes the number to compare with kBrowserProcessExited and kRenderProcessExited.
  HRESULT(STDMETHODCALLTYPE* get_ProcessFailedKind)(ProcessFailedArgs*, int*);
};
static_assert(sizeof(ProcessFailedArgsVtbl) == 4 * sizeof(void*));
struct ProcessFailedArgs {
  const ProcessFailedArgsVtbl* vt;
};

// ICoreWebView2WebMessageReceivedEventArgs
struct WebMessageReceivedArgsVtbl : UnknownSlots<WebMessageReceivedArgs> {
  // The URI of the document that posted the message, by which a handler can tell its own page from
  // another.
  HRESULT(STDMETHODCALLTYPE* get_Source)(WebMessageReceivedArgs*, LPWSTR*);
  Slot get_WebMessageAsJson;
  // Fails when the page posted something other than a string: postMessage("a") can be read here,
  // postMessage({a: 1}) cannot.
  HRESULT(STDMETHODCALLTYPE* TryGetWebMessageAsString)(WebMessageReceivedArgs*, LPWSTR*);
};
static_assert(sizeof(WebMessageReceivedArgsVtbl) == 6 * sizeof(void*));
struct WebMessageReceivedArgs {
  const WebMessageReceivedArgsVtbl* vt;
};

// ICoreWebView2NewWindowRequestedEventArgs
struct NewWindowRequestedArgsVtbl : UnknownSlots<NewWindowRequestedArgs> {
  HRESULT(STDMETHODCALLTYPE* get_Uri)(NewWindowRequestedArgs*, LPWSTR*);
  Slot put_NewWindow;
  Slot get_NewWindow;
  // TRUE, with no NewWindow set, keeps the runtime from opening a popup window of its own.
  HRESULT(STDMETHODCALLTYPE* put_Handled)(NewWindowRequestedArgs*, BOOL);
  Slot get_Handled;
  HRESULT(STDMETHODCALLTYPE* get_IsUserInitiated)(NewWindowRequestedArgs*, BOOL*);
};
static_assert(sizeof(NewWindowRequestedArgsVtbl) == 9 * sizeof(void*));
struct NewWindowRequestedArgs {
  const NewWindowRequestedArgsVtbl* vt;
};

// ICoreWebView2WebResourceRequestedEventArgs
struct WebResourceRequestedArgsVtbl : UnknownSlots<WebResourceRequestedArgs> {
  HRESULT(STDMETHODCALLTYPE* get_Request)(WebResourceRequestedArgs*, WebResourceRequest**);
  Slot get_Response;
  HRESULT(STDMETHODCALLTYPE* put_Response)(WebResourceRequestedArgs*, WebResourceResponse*);
  // Lets the answer come after Invoke has returned. Without a deferral the request goes on as soon
  // as the handler returns, with whatever response was set by then.
  HRESULT(STDMETHODCALLTYPE* GetDeferral)(WebResourceRequestedArgs*, Deferral**);
};
static_assert(sizeof(WebResourceRequestedArgsVtbl) == 7 * sizeof(void*));
struct WebResourceRequestedArgs {
  const WebResourceRequestedArgsVtbl* vt;
};

// ICoreWebView2WebResourceRequest
struct WebResourceRequestVtbl : UnknownSlots<WebResourceRequest> {
  HRESULT(STDMETHODCALLTYPE* get_Uri)(WebResourceRequest*, LPWSTR*);
  Slot put_Uri;
  HRESULT(STDMETHODCALLTYPE* get_Method)(WebResourceRequest*, LPWSTR*);
};
static_assert(sizeof(WebResourceRequestVtbl) == 6 * sizeof(void*));
struct WebResourceRequest {
  const WebResourceRequestVtbl* vt;
};

// ICoreWebView2WebResourceResponse: made by the environment and handed
// back; none of its own slots is called.
struct WebResourceResponseVtbl : UnknownSlots<WebResourceResponse> {};
static_assert(sizeof(WebResourceResponseVtbl) == 3 * sizeof(void*));
struct WebResourceResponse {
  const WebResourceResponseVtbl* vt;
};

// ICoreWebView2Deferral
struct DeferralVtbl : UnknownSlots<Deferral> {
  // Call it after put_Response: it ends the wait, and until then the request stays pending. The
  // deferral itself still has to be released.
  HRESULT(STDMETHODCALLTYPE* Complete)(Deferral*);
};
static_assert(sizeof(DeferralVtbl) == 4 * sizeof(void*));
struct Deferral {
  const DeferralVtbl* vt;
};

// The interfaces' IIDs.
inline constexpr GUID kIIDUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// Passed to QueryInterface on a Controller to reach the background colour. A runtime too old for
// this interface answers E_NOINTERFACE, so the result needs checking.
inline constexpr GUID kIIDController2 = {0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
// The handler IIDs serve the other direction: the QueryInterface of a handler object answers to
// its own IID and to kIIDUnknown, and refuses others with E_NOINTERFACE and a null pointer.
inline constexpr GUID kIIDEnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr GUID kIIDControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr GUID kIIDAddScriptCompletedHandler = {
    0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
inline constexpr GUID kIIDNavigationStartingHandler = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr GUID kIIDNavigationCompletedHandler = {
    0xd33a35bf, 0x1c49, 0x4f98, {0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c}};
inline constexpr GUID kIIDProcessFailedHandler = {
    0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
inline constexpr GUID kIIDWebMessageReceivedHandler = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr GUID kIIDNewWindowRequestedHandler = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
inline constexpr GUID kIIDWebResourceRequestedHandler = {
    0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
inline constexpr GUID kIIDWindowCloseRequestedHandler = {
    0x5c19e9e0, 0x092f, 0x486b, {0xaf, 0xfa, 0xca, 0x82, 0x31, 0x91, 0x30, 0x39}};

// The loader's exports (WebView2Loader.dll).
using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(LPCWSTR browserFolder, LPCWSTR userDataFolder, void* options,
                                                     EnvironmentCompletedHandler* handler);
using AvailableVersionFn = HRESULT(STDAPICALLTYPE*)(LPCWSTR browserFolder, LPWSTR* version);
using CompareVersionsFn = HRESULT(STDAPICALLTYPE*)(LPCWSTR a, LPCWSTR b, int* result);
// The export names are narrow because GetProcAddress takes them so, and must match exactly. Each
// belongs with the function type above that has its signature; the cast from the looked-up address
// is not checked by the compiler.
inline constexpr const char* kCreateEnvironment = "CreateCoreWebView2EnvironmentWithOptions";
inline constexpr const char* kAvailableVersion = "GetAvailableCoreWebView2BrowserVersionString";
// Compares versions part by part as numbers, so 100.0 is newer than 99.0, where comparing them as
// text would say the opposite.
inline constexpr const char* kCompareVersions = "CompareBrowserVersions";
inline constexpr const wchar_t* kLoaderName = L"WebView2Loader.dll";

}  // namespace velmo::shell::wv2
