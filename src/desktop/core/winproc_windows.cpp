// The hidden runner of the system's programs on Windows: CreateProcessW with
// no window, the output of both streams through one pipe, only that pipe and
// the empty input inherited, and the process killed when the context ends.
#include <windows.h>

#include <atomic>
#include <filesystem>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "desktop/core/winproc.h"

namespace velmo::desktop {

namespace {

constexpr size_t kMaxOutput = 1u << 20;

using win::Wide;

std::string Narrow(std::wstring_view w) { return win::UTF8(w); }

bool IsFile(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// The program's full path: a name with a folder is taken as it is; a bare
// name is looked for in the system folder, then in the absolute folders of
// PATH (".exe" added when it has no extension). The current folder and the
// program's own are never searched, so a file dropped there cannot stand in
// for a system tool.
std::wstring FindProgram(const std::string& name) {
  std::filesystem::path p(Wide(name));
  if (p.has_parent_path()) return p.wstring();
  if (!p.has_extension()) p += L".exe";
  wchar_t sys[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(sys, MAX_PATH);
  std::vector<std::filesystem::path> dirs;
  if (n > 0 && n < MAX_PATH) {
    dirs.emplace_back(std::wstring(sys, n));
    dirs.emplace_back(std::filesystem::path(std::wstring(sys, n)) / L"WindowsPowerShell" / L"v1.0");
  }
  DWORD len = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (len > 0) {
    std::wstring path(len, L'\0');
    path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), len));
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find(L';', start);
      if (end == std::wstring::npos) end = path.size();
      std::filesystem::path d(path.substr(start, end - start));
      if (d.is_absolute()) dirs.push_back(d);
      start = end + 1;
    }
  }
  for (const auto& d : dirs)
    if (IsFile(d / p)) return (d / p).wstring();
  return {};
}

Error WinError(std::string what, DWORD err) { return Error(Errc::IO, Cat(what, ": Windows error ", err)); }

// The output pipe: our end overlapped, so that reading can stop once the
// program has ended even when something it started still holds the other
// end; the program's end inheritable.
Result<void> OutputPipe(SECURITY_ATTRIBUTES& inherit, HANDLE* readEnd, HANDLE* writeEnd) {
  static std::atomic<unsigned> serial{0};
  std::wstring name = Wide(Cat("\\\\.\\pipe\\velmo-run-", ::GetCurrentProcessId(), "-", serial++));
  *readEnd = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024, 0, nullptr);
  if (*readEnd == INVALID_HANDLE_VALUE) return Fail(WinError("CreateNamedPipe", ::GetLastError()));
  *writeEnd = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr);
  if (*writeEnd == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    ::CloseHandle(*readEnd);
    return Fail(WinError("open the output pipe", err));
  }
  return Ok();
}

// Reads until the other end closes; after the program has ended, only as
// long as output keeps coming (a quiet half second ends it).
void ReadUntilExit(HANDLE pipe, HANDLE proc, std::string& output) {
  HANDLE ev = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ev) return;
  char buf[4096];
  bool exited = false;
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = ev;
    ::ResetEvent(ev);
    DWORD got = 0;
    if (!::ReadFile(pipe, buf, sizeof buf, nullptr, &ov) && ::GetLastError() != ERROR_IO_PENDING) break;
    bool done = false;
    for (;;) {
      HANDLE both[2] = {ev, proc};
      DWORD w = exited ? ::WaitForSingleObject(ev, 500) : ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
      if (w == WAIT_OBJECT_0) break;
      if (!exited && w == WAIT_OBJECT_0 + 1) {
        exited = true;
        continue;
      }
      done = true;  // quiet after the end, or a failed wait
      break;
    }
    if (done) {
      ::CancelIoEx(pipe, &ov);
      if (::GetOverlappedResult(pipe, &ov, &got, TRUE) && got > 0 && output.size() < kMaxOutput)
        output.append(buf, got);
      break;
    }
    if (!::GetOverlappedResult(pipe, &ov, &got, FALSE) || got == 0) break;  // closed
    if (output.size() < kMaxOutput) output.append(buf, got);
  }
  ::CloseHandle(ev);
}

}  // namespace

CommandResult RunHidden(const Context& ctx, const std::vector<std::string>& argv) {
  CommandResult out;
  if (argv.empty()) {
    out.error = Error(Errc::Invalid, "run: no program");
    return out;
  }
  std::wstring exe = FindProgram(argv[0]);
  if (exe.empty()) {
    out.error = Error(Errc::NotFound, Cat("run ", argv[0], ": not found"));
    return out;
  }
  if (auto r = ctx.Check(); !r) {
    out.error = r.error();
    return out;
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = INVALID_HANDLE_VALUE, writeEnd = INVALID_HANDLE_VALUE;
  if (auto r = OutputPipe(inherit, &readEnd, &writeEnd); !r) {
    out.error = r.error();
    return out;
  }
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

  // Only the pipe and the empty input go to the child.
  HANDLE handles[2] = {writeEnd, nul};
  DWORD count = nul == INVALID_HANDLE_VALUE ? 1 : 2;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  bool attrsOk = ::InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                 ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                             count * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = writeEnd;
  si.StartupInfo.hStdError = writeEnd;
  si.lpAttributeList = attrsOk ? attrs : nullptr;

  std::vector<std::string> args = argv;
  args[0] = Narrow(exe);
  std::wstring cmdline = Wide(JoinArgs(args));
  PROCESS_INFORMATION pi{};
  BOOL started = ::CreateProcessW(exe.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                                  CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                                      (attrsOk ? EXTENDED_STARTUPINFO_PRESENT : 0),
                                  nullptr, nullptr, &si.StartupInfo, &pi);
  DWORD startErr = ::GetLastError();
  if (attrsOk) ::DeleteProcThreadAttributeList(attrs);
  ::CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
  if (!started) {
    ::CloseHandle(readEnd);
    out.error = Error(startErr == ERROR_FILE_NOT_FOUND ? Errc::NotFound : Errc::IO,
                      Cat("run ", argv[0], ": Windows error ", startErr));
    return out;
  }
  ::CloseHandle(pi.hThread);

  std::atomic<bool> killed{false};
  HANDLE proc = pi.hProcess;
  auto watch = ctx.OnDone([proc, &killed] {
    killed = true;
    ::TerminateProcess(proc, 1);
  });
  ReadUntilExit(readEnd, proc, out.output);
  ::CloseHandle(readEnd);
  ::WaitForSingleObject(proc, INFINITE);
  ctx.RemoveOnDone(watch);
  DWORD code = 0;
  ::GetExitCodeProcess(proc, &code);
  ::CloseHandle(proc);
  if (killed) {
    auto c = ctx.Check();
    out.error = Error(c ? Errc::Cancelled : c.error().Code(), Cat(argv[0], ": killed at the deadline"));
  } else if (code != 0) {
    out.error = Error(Errc::IO, Cat(argv[0], ": exit status ", code));
  }
  return out;
}

std::string DecodeOEM(const std::string& bytes) {
  if (ValidUTF8(bytes)) return bytes;
  int n = ::MultiByteToWideChar(866, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return bytes;
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(866, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), w.data(), n);
  return Narrow(w);
}

Result<void> RunPowerShell(const Context& ctx, std::string_view command) {
  CommandResult r = RunHidden(ctx, PowerShellArgs(command));
  if (!r.error) return Ok();
  return Fail(Error(r.error->Code(), Cat(r.error->Text(), ": ", TrimSpace(DecodeOEM(r.output)))));
}

}  // namespace velmo::desktop
