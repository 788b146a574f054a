// Fatal failures on Windows: an uncaught exception of the program
// (std::terminate) or of the system (the unhandled-exception filter) appends
// the failure and the failing thread's stack, one frame a line as the
// module and the offset in it, to the crash file. The session's end comes
// from the hidden window of login_watch_windows.cpp.
#include <windows.h>

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "desktop/core/crash.h"
#include "desktop/core/files_windows.h"
#include "desktop/core/login_watch.h"

namespace velmo::desktop {
namespace {

std::atomic<HANDLE> g_crash{INVALID_HANDLE_VALUE};
std::atomic<bool> g_crashing{false};

void Put(HANDLE h, const char* s, std::size_t n) {
  while (n > 0) {
    DWORD w = 0;
    if (!WriteFile(h, s, static_cast<DWORD>(n), &w, nullptr) || w == 0) return;
    s += w;
    n -= w;
  }
}
void Put(HANDLE h, const char* s) { Put(h, s, std::strlen(s)); }

void PutHex(HANDLE h, std::uint64_t v, int digits = 0) {
  char buf[2 + 16 + 1];
  int i = sizeof buf - 1;
  buf[i] = '\0';
  do {
    buf[--i] = "0123456789abcdef"[v & 15];
    v >>= 4;
    --digits;
  } while ((v || digits > 0) && i > 2);
  buf[--i] = 'x';
  buf[--i] = '0';
  Put(h, buf + i);
}

void PutDec(HANDLE h, std::uint64_t v) {
  char buf[24];
  int i = sizeof buf - 1;
  buf[i] = '\0';
  do {
    buf[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && i > 0);
  Put(h, buf + i);
}

// The module holding pc and the offset in it ("Velmo.exe +0x1a2b"), or the
// bare address.
void PutFrame(HANDLE h, std::uint64_t pc) {
  HMODULE m = nullptr;
  wchar_t path[MAX_PATH];
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(pc), &m) &&
      GetModuleFileNameW(m, path, MAX_PATH) > 0) {
    const wchar_t* base = path;
    for (const wchar_t* p = path; *p; ++p)
      if (*p == L'\\' || *p == L'/') base = p + 1;
    char name[MAX_PATH * 3];
    int n = WideCharToMultiByte(CP_UTF8, 0, base, -1, name, sizeof name, nullptr, nullptr);
    Put(h, n > 0 ? name : "?");
    Put(h, " +");
    PutHex(h, pc - reinterpret_cast<std::uint64_t>(m));
  } else {
    PutHex(h, pc);
  }
  Put(h, "\n");
}

// Walks the stack from ctx by the unwind data of each function.
void PutStack(HANDLE h, CONTEXT ctx) {
  Put(h, "stack:\n");
  for (int i = 0; i < 64 && ctx.Rip; ++i) {
    PutFrame(h, ctx.Rip);
    DWORD64 base = 0;
    PRUNTIME_FUNCTION fn = RtlLookupFunctionEntry(ctx.Rip, &base, nullptr);
    if (!fn) {
      // A leaf function: the return address is on top of the stack.
      if (!ctx.Rsp) break;
      ctx.Rip = *reinterpret_cast<DWORD64*>(ctx.Rsp);
      ctx.Rsp += 8;
      continue;
    }
    PVOID data = nullptr;
    DWORD64 frame = 0;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, ctx.Rip, fn, &ctx, &data, &frame, nullptr);
  }
  Put(h, "\n");
}

void PutThread(HANDLE h) {
  Put(h, " thread ");
  PutDec(h, GetCurrentThreadId());
}

const char* ExceptionName(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "access violation";
    case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer division by zero";
    case EXCEPTION_IN_PAGE_ERROR: return "in-page error";
    case EXCEPTION_PRIV_INSTRUCTION: return "privileged instruction";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "array bounds exceeded";
    case EXCEPTION_BREAKPOINT: return "breakpoint";
    case 0xC0000409: return "stack buffer overrun";
    default: return nullptr;
  }
}

LONG WINAPI OnException(EXCEPTION_POINTERS* ep) {
  HANDLE h = g_crash.load();
  if (h != INVALID_HANDLE_VALUE && ep && ep->ExceptionRecord && !g_crashing.exchange(true)) {
    const EXCEPTION_RECORD& r = *ep->ExceptionRecord;
    Put(h, "fatal: exception ");
    PutHex(h, r.ExceptionCode, 8);
    if (const char* name = ExceptionName(r.ExceptionCode)) {
      Put(h, " (");
      Put(h, name);
      Put(h, ")");
    }
    Put(h, " at address ");
    PutHex(h, reinterpret_cast<std::uint64_t>(r.ExceptionAddress));
    if (r.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && r.NumberParameters >= 2) {
      Put(h, r.ExceptionInformation[0] == 1 ? ", writing " : r.ExceptionInformation[0] == 8 ? ", executing " : ", reading ");
      PutHex(h, r.ExceptionInformation[1]);
    }
    PutThread(h);
    Put(h, "\n");
    if (ep->ContextRecord) PutStack(h, *ep->ContextRecord);
    FlushFileBuffers(h);
  }
  // The program then ends as it would have without us.
  return EXCEPTION_CONTINUE_SEARCH;
}

void OnTerminate() {
  HANDLE h = g_crash.load();
  if (h != INVALID_HANDLE_VALUE && !g_crashing.exchange(true)) {
    Put(h, "fatal: terminate called");
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        Put(h, " after an uncaught ");
        int status = 0;
        char* name = abi::__cxa_demangle(typeid(ex).name(), nullptr, nullptr, &status);
        Put(h, status == 0 && name ? name : typeid(ex).name());
        std::free(name);
        Put(h, ": ");
        Put(h, ex.what());
      } catch (...) {
        Put(h, " after an uncaught exception");
      }
    }
    PutThread(h);
    Put(h, "\n");
    CONTEXT ctx{};
    RtlCaptureContext(&ctx);
    PutStack(h, ctx);
    FlushFileBuffers(h);
  }
  std::abort();
}

}  // namespace

Result<void> CaptureCrashes(const std::string& path) {
  auto opened = OpenAppendOnly(path);
  if (!opened) return Fail(opened.error());
  HANDLE h = *opened;
  HANDLE old = g_crash.exchange(h);
  if (old != INVALID_HANDLE_VALUE) CloseHandle(old);
  static std::once_flag once;
  std::call_once(once, [] {
    std::set_terminate(OnTerminate);
    SetUnhandledExceptionFilter(OnException);
    // Room for the filter to run after a stack overflow of this thread.
    ULONG guarantee = 64 * 1024;
    SetThreadStackGuarantee(&guarantee);
  });
  return Ok();
}

namespace {

std::mutex g_end_mu;
std::function<void(const std::string&)> g_end_cb;
// Lives as long as the process.
LoginWatch* g_window = nullptr;

}  // namespace

const SessionEndLines kSessionEndLines = {
    .watchFailed = "watching for the end of the Windows session",
    .notHere = "no window messages on this system: Velmo will not mark a sign-out or shutdown",
    .ends = "Windows ends the session, Velmo goes with it",
};

Result<void> WatchSessionEnd(std::function<void(const std::string& how)> cb) {
  {
    std::lock_guard lk(g_end_mu);
    g_end_cb = std::move(cb);
  }
  static Result<void> outcome = []() -> Result<void> {
    auto w = WatchLogin({}, [](const std::string& how) {
      std::function<void(const std::string&)> f;
      {
        std::lock_guard lk(g_end_mu);
        f = g_end_cb;
      }
      if (f) f(how);
    });
    if (!w) return std::unexpected(w.error());
    g_window = w->release();
    return Ok();
  }();
  return outcome;
}

// Windows tells the session's end by the window's messages, never by a
// signal: there is no sender to test.
void SetSessionEndSenders(std::function<bool(std::int64_t pid)>) {}

}  // namespace velmo::desktop
