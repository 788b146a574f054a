// A stand-in WebView2Loader.dll for the window's tests under wine: it makes
// the environment, controller and web view of webview2_windows.h, records
// what the window asks of them, and fires their events on the window's
// thread when a test asks. Its completion handlers are called from the
// window's message loop, as the runtime's are.
//
// The test reaches it through the C functions below (GetProcAddress on the
// same module). Each Fire function runs the event on the window's thread
// and waits for it, at most 30 s; it answers false when no window or
// handler was there or the wait ran out.
//
// With VELMO_FAKE_WEBVIEW2_LOG set, the stand-in also writes to that file the
// environment's data folder and, once navigated, plays the page itself: it
// fetches the start page through the window's resource requests, reports the
// navigation complete, calls Version through the bridge and writes each step
// as a line. With VELMO_FAKE_WEBVIEW2_LATE set, it never answers the
// controller's creation ("controller held"), as a runtime slow to come up.
#pragma once

#include <windows.h>

extern "C" {

// What the window asked for: "data" (the data folder), "script" (the
// document-created script), "navigate" (the last address), "filter" (the
// resource filter), "posted" (the last message posted to the page), "closed"
// ("1" once the controller was closed), "background" ("A,R,G,B"), "browser"
// (the folder the environment was asked to use, "" for the installed one),
// "held" (the references the window holds on the stand-in's objects, by
// kind, as "kind=n ..."; "" when it holds none).
// Copies at most cap characters with a terminator; the length, -1 unknown.
typedef int(__cdecl* FakeGetFn)(const char* what, wchar_t* out, int cap);
// How many messages the window has posted to the page.
typedef int(__cdecl* FakePostedCountFn)();
// The nth (from 0) posted message.
typedef int(__cdecl* FakePostedFn)(int n, wchar_t* out, int cap);
// Sets the result the next environment (or controller) creation reports.
typedef void(__cdecl* FakeFailFn)(HRESULT env, HRESULT controller);
// Forgets what was recorded (between the tests' windows).
typedef void(__cdecl* FakeResetFn)();
// A web message from source with the text.
typedef bool(__cdecl* FakeMessageFn)(const wchar_t* source, const wchar_t* text);
// A resource request; status, the headers and up to cap bytes of the body.
typedef bool(__cdecl* FakeRequestFn)(const wchar_t* uri, const wchar_t* method, int* status, wchar_t* headers,
                                     int hcap, char* body, int bcap, int* blen);
// A navigation; *cancelled tells whether the window stopped it.
typedef bool(__cdecl* FakeNavigateFn)(const wchar_t* uri, bool user, bool* cancelled);
// A new-window request; *handled tells whether the window took it.
typedef bool(__cdecl* FakeNewWindowFn)(const wchar_t* uri, bool user, bool* handled);
// A failed web-view process of the kind.
typedef bool(__cdecl* FakeProcessFailedFn)(int kind);
// Whether the page's start address has been navigated to (waits up to 30 s).
typedef bool(__cdecl* FakeWaitNavigatedFn)();
}
