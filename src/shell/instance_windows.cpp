// The lock is a named mutex of the logon session (released by the system
// however the holder ends) beside a named pipe on which the holder hears
// "show". Both names carry the id and a hash of the folder, so that two
// folders never share a lock. Pipe names are the machine's, open to every
// session: the holder's pipe has a name no one can guess (a random part),
// made as the name's first instance with rights for this user and the
// administrators alone, and the holder tells it in a section of the logon
// session's own namespace, beside the mutex. The knocking launch believes
// only a pipe served by this program's own file.
#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <thread>

#include "base/access_windows.h"
#include "base/dll_windows.h"
#include "base/strings.h"
#include "shell/instance.h"

namespace velmo::shell {
namespace {

constexpr std::string_view kKnock = "show\n";
constexpr std::string_view kAnswer = "ok\n";
constexpr std::string_view kClosing = "closing\n";
constexpr DWORD kAnswerMs = 2000;
// The section that tells the holder's pipe: its name, NUL-terminated.
constexpr DWORD kTellChars = 256;

Error WinError(std::string_view what, DWORD err) { return Error(Errc::IO, Cat(what, ": Windows error ", err)); }

using win::Wide;

// Rights for the lock's pipe (rights, "FA") and section ("GA"): SYSTEM,
// the administrators and this user, all of them; nullptr when this user
// cannot be read. Kept for the process.
PSECURITY_DESCRIPTOR LockRights(const char* rights) {
  PSECURITY_DESCRIPTOR out = nullptr;
  const std::string user = win::CurrentUserSid();
  if (user.empty()) return out;
  const std::wstring sddl = Wide(Cat("D:P(A;;", rights, ";;;SY)(A;;", rights, ";;;BA)(A;;", rights, ";;;", user, ")"));
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &out, nullptr)) out = nullptr;
  return out;
}

// 64 random bits in hexadecimal.
std::wstring RandomPart() {
  std::random_device rd;
  const std::uint64_t v = (std::uint64_t{rd()} << 32) | rd();
  static constexpr wchar_t kHex[] = L"0123456789abcdef";
  std::wstring out;
  for (int i = 60; i >= 0; i -= 4) out += kHex[(v >> i) & 0xF];
  return out;
}

// The full path of the program the process runs (handle with limited
// query rights); empty when it cannot be read.
std::wstring ImageOf(HANDLE process) {
  std::wstring buf(32768, L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  if (!::QueryFullProcessImageNameW(process, 0, buf.data(), &n)) return {};
  buf.resize(n);
  return buf;
}

bool SameFile(const std::wstring& a, const std::wstring& b) {
  return !a.empty() && ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                              TRUE) == CSTR_EQUAL;
}

// Whether the server of the open pipe runs this program's own file; its
// image (or why it is unknown) in who.
bool ServedByUs(HANDLE pipe, std::string& who) {
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid) || pid == 0) {
    who = Cat("unknown server (Windows error ", ::GetLastError(), ")");
    return false;
  }
  HANDLE p = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!p) {
    who = Cat("process ", pid, " (Windows error ", ::GetLastError(), ")");
    return false;
  }
  const std::wstring image = ImageOf(p);
  ::CloseHandle(p);
  who = image.empty() ? Cat("process ", pid) : win::UTF8(image);
  static const std::wstring own = ImageOf(::GetCurrentProcess());
  return SameFile(image, own);
}

// FNV-1a of the folder without regard to case or the form of its separators.
std::string FolderHash(const std::string& dir) {
  std::uint64_t h = 1469598103934665603ull;
  for (char c : dir) {
    auto b = static_cast<unsigned char>(c == '/' ? '\\' : c);
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
    h = (h ^ b) * 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 60; i >= 0; i -= 4) out += kHex[(h >> i) & 0xF];
  return out;
}

// Waits for an overlapped operation at most ms; false (and the operation
// cancelled) on time-out or failure.
bool Finish(HANDLE h, OVERLAPPED& ov, BOOL started, DWORD ms, DWORD* n) {
  if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
  if (::WaitForSingleObject(ov.hEvent, ms) != WAIT_OBJECT_0) {
    ::CancelIoEx(h, &ov);
    ::GetOverlappedResult(h, &ov, n, TRUE);
    return false;
  }
  return ::GetOverlappedResult(h, &ov, n, FALSE) != 0;
}

class Lock final : public InstanceLock {
 public:
  Lock(HANDLE mutex, std::wstring name, std::function<bool()> onShow, Logger log)
      : mutex_(mutex), name_(std::move(name)), onShow_(std::move(onShow)), log_(std::move(log)) {}

  Result<void> Listen() {
    stop_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stop_) return Fail(WinError("CreateEvent", ::GetLastError()));
    static PSECURITY_DESCRIPTOR pipeRights = LockRights("FA"), tellRights = LockRights("GA");
    if (!pipeRights || !tellRights) return Fail(Errc::IO, "the lock's rights: this user is unknown");
    SECURITY_ATTRIBUTES sa{sizeof sa, pipeRights, FALSE}, tellSa{sizeof tellSa, tellRights, FALSE};
    // The first instance of a new name: a pipe somebody else made first is
    // not ours to serve.
    DWORD err = 0;
    for (int attempt = 0; attempt < 4 && pipe_ == INVALID_HANDLE_VALUE; ++attempt) {
      pipeName_ = L"\\\\.\\pipe\\" + name_ + L"-" + RandomPart();
      pipe_ = ::CreateNamedPipeW(pipeName_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64, 64, 0,
                                 &sa);
      if (pipe_ == INVALID_HANDLE_VALUE) err = ::GetLastError();
    }
    if (pipe_ == INVALID_HANDLE_VALUE) return Fail(WinError("CreateNamedPipe", err));
    // Told in the session's own namespace, which other sessions do not reach.
    tell_ = ::CreateFileMappingW(INVALID_HANDLE_VALUE, &tellSa, PAGE_READWRITE, 0, kTellChars * sizeof(wchar_t),
                                 (L"Local\\" + name_ + L"-pipe").c_str());
    if (!tell_) return Fail(WinError("CreateFileMapping", ::GetLastError()));
    auto* view = static_cast<wchar_t*>(::MapViewOfFile(tell_, FILE_MAP_WRITE, 0, 0, kTellChars * sizeof(wchar_t)));
    if (!view) return Fail(WinError("MapViewOfFile", ::GetLastError()));
    const std::size_t n = std::min<std::size_t>(pipeName_.size(), kTellChars - 1);
    pipeName_.copy(view, n);
    view[n] = L'\0';
    ::UnmapViewOfFile(view);
    thread_ = std::thread([this] { Serve(); });
    return Ok();
  }

  ~Lock() override {
    if (thread_.joinable()) {
      ::SetEvent(stop_);
      thread_.join();
    }
    if (pipe_ != INVALID_HANDLE_VALUE) ::CloseHandle(pipe_);
    if (tell_) ::CloseHandle(tell_);
    if (stop_) ::CloseHandle(stop_);
    ::CloseHandle(mutex_);
  }

 private:
  void Serve() {
    HANDLE ev = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ev) return;
    for (;;) {
      OVERLAPPED ov{};
      ov.hEvent = ev;
      ::ResetEvent(ev);
      BOOL ok = ::ConnectNamedPipe(pipe_, &ov);
      DWORD err = ok ? ERROR_PIPE_CONNECTED : ::GetLastError();
      if (err == ERROR_IO_PENDING) {
        HANDLE both[2] = {ev, stop_};
        DWORD w = ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
        if (w != WAIT_OBJECT_0) {
          ::CancelIoEx(pipe_, &ov);
          DWORD n = 0;
          ::GetOverlappedResult(pipe_, &ov, &n, TRUE);
          break;
        }
        DWORD n = 0;
        err = ::GetOverlappedResult(pipe_, &ov, &n, FALSE) ? ERROR_PIPE_CONNECTED : ::GetLastError();
      }
      if (::WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) break;
      if (err == ERROR_PIPE_CONNECTED) Answer(ev);
      ::DisconnectNamedPipe(pipe_);
    }
    ::CloseHandle(ev);
  }

  void Answer(HANDLE ev) {
    char buf[16];
    DWORD n = 0;
    OVERLAPPED ov{};
    ov.hEvent = ev;
    ::ResetEvent(ev);
    if (!Finish(pipe_, ov, ::ReadFile(pipe_, buf, sizeof buf, nullptr, &ov), kAnswerMs, &n)) return;
    if (!std::string_view(buf, n).starts_with(kKnock.substr(0, 4))) return;
    bool showing = !onShow_ || onShow_();
    log_.Info(showing ? "second launch: showing the window" : "second launch: closing, so it starts once this ends");
    std::string_view say = showing ? kAnswer : kClosing;
    OVERLAPPED wo{};
    wo.hEvent = ev;
    ::ResetEvent(ev);
    Finish(pipe_, wo, ::WriteFile(pipe_, say.data(), static_cast<DWORD>(say.size()), nullptr, &wo), kAnswerMs, &n);
    ::FlushFileBuffers(pipe_);
  }

  HANDLE mutex_;
  std::wstring name_, pipeName_;
  HANDLE tell_ = nullptr;
  std::function<bool()> onShow_;
  Logger log_;
  HANDLE stop_ = nullptr;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  std::thread thread_;
};

// The pipe the holder of name tells in the session's section; empty while
// there is none (the holder may still be making it). Only a name of this
// lock's own form is taken.
std::wstring ToldPipe(const std::wstring& name) {
  HANDLE m = ::OpenFileMappingW(FILE_MAP_READ, FALSE, (L"Local\\" + name + L"-pipe").c_str());
  if (!m) return {};
  std::wstring out;
  if (const auto* v = static_cast<const wchar_t*>(::MapViewOfFile(m, FILE_MAP_READ, 0, 0, kTellChars * sizeof(wchar_t)))) {
    std::wstring_view text(v, kTellChars);
    text = text.substr(0, text.find(L'\0'));
    if (text.starts_with(L"\\\\.\\pipe\\" + name + L"-") && text.size() < kTellChars) out = text;
    ::UnmapViewOfFile(v);
  }
  ::CloseHandle(m);
  return out;
}

// Asks the holder to show itself; it may still be making its pipe. The
// knocking copy is the one the user just started, so it may hand the
// foreground on to the running window. false: the holder is closing. The
// pipe is opened for identification only (its server cannot act as this
// process) and believed only when this program's own file serves it:
// anything else is Errc::Permission, no holder reached.
Result<bool> Knock(const std::wstring& name, const Logger& log) {
  using AllowFn = BOOL(WINAPI*)(DWORD);
  if (auto allow = win::Bind<AllowFn>(L"user32.dll", "AllowSetForegroundWindow")) allow(ASFW_ANY);
  Error last(Errc::Unavailable, "no answer");
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::wstring pipeName = ToldPipe(name);
    if (pipeName.empty()) {
      last = Error(Errc::Unavailable, "the running window tells no pipe");
      continue;
    }
    HANDLE h = ::CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD err = ::GetLastError();
      if (err == ERROR_PIPE_BUSY) ::WaitNamedPipeW(pipeName.c_str(), 500);
      last = WinError("open the running window's pipe", err);
      continue;
    }
    if (std::string who; !ServedByUs(h, who)) {
      ::CloseHandle(h);
      log.Warn("second launch: the pipe is served by another program; not believed", {{"server", who}});
      return Fail(Errc::Permission, Cat("the pipe of the running window is served by ", who));
    }
    HANDLE ev = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    OVERLAPPED wo{};
    wo.hEvent = ev;
    bool ok = ev && Finish(h, wo, ::WriteFile(h, kKnock.data(), static_cast<DWORD>(kKnock.size()), nullptr, &wo),
                           kAnswerMs, &n) && n == kKnock.size();
    char buf[16];
    OVERLAPPED ro{};
    ro.hEvent = ev;
    if (ok) ::ResetEvent(ev);
    ok = ok && Finish(h, ro, ::ReadFile(h, buf, sizeof buf, nullptr, &ro), kAnswerMs, &n) && n > 0;
    if (ev) ::CloseHandle(ev);
    ::CloseHandle(h);
    if (ok) return !std::string_view(buf, n).starts_with(kClosing.substr(0, 4));
    last = Error(Errc::Timeout, "the running window did not answer");
  }
  return Fail(last);
}

}  // namespace

Result<std::unique_ptr<InstanceLock>> TakeInstanceLock(const std::string& dir, const std::string& id,
                                                      std::function<bool()> onShow, Logger log) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::u8path(dir), ec);
  if (ec) return Fail(Errc::IO, Cat("create ", Quote(dir), ": ", ec.message()));
  std::wstring name = Wide(Cat(id, "-", FolderHash(dir)));
  // A named mutex of this logon session: it exists while its holder keeps
  // the handle, and the holder's end (even a crash) closes it.
  const auto until = std::chrono::steady_clock::now() + kWaitForClosing;
  bool waiting = false;
  HANDLE m = nullptr;
  for (;;) {
    m = ::CreateMutexW(nullptr, FALSE, (L"Local\\" + name).c_str());
    if (!m) return Fail(WinError("CreateMutex", ::GetLastError()));
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
    ::CloseHandle(m);
    if (!waiting) {
      auto r = Knock(name, log);
      if (!r) log.Warn("second launch: the running window was not reached", {{"error", r.error()}});
      if (!r || *r) return std::unique_ptr<InstanceLock>();
      // The holder is closing: the lock is free once it has ended.
      log.Info("second launch: the running window is closing; waiting for it to end");
      waiting = true;
    }
    if (std::chrono::steady_clock::now() >= until) {
      log.Warn("second launch: the closing window did not end");
      return std::unique_ptr<InstanceLock>();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto lock = std::make_unique<Lock>(m, name, std::move(onShow), log);
  // Without the pipe the lock still keeps a second window out.
  if (auto r = lock->Listen(); !r) log.Warn("single-instance pipe", {{"error", r.error()}});
  return std::unique_ptr<InstanceLock>(std::move(lock));
}

}  // namespace velmo::shell
