// The start task on Windows, through the Task Scheduler's COM interface: the
// definition is handed over as text, so it is never written to a file a
// user could change between writing and registering (the user's temporary
// folder is theirs to write). ole32 and oleaut32 are bound by name on first
// use; the token and the identifier are advapi32's.
#include <winsock2.h>
#include <windows.h>
#include <sddl.h>
#include <taskschd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include "base/dll_windows.h"
#include "base/context.h"
#include "base/strings.h"
#include "desktop/core/winproc.h"
#include "velmo/task.h"

namespace velmo::startup {
namespace {

// Entry points of ole32 and oleaut32, typed as the system declares them.
struct Com {
  HRESULT(WINAPI* initialize)(LPVOID, DWORD) = nullptr;
  void(WINAPI* uninitialize)() = nullptr;
  HRESULT(WINAPI* create)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*) = nullptr;
  BSTR(WINAPI* allocString)(const OLECHAR*) = nullptr;
  void(WINAPI* freeString)(BSTR) = nullptr;
  bool ok = false;
};

// The lookups run once, even when several threads arrive together; later calls return the same
// table.
const Com& com() {
  static Com c;
  static std::once_flag once;
  std::call_once(once, [] {
    auto bind = [](auto& f, const wchar_t* dll, const char* name) {
      f = win::Bind<std::remove_reference_t<decltype(f)>>(dll, name);
      return f != nullptr;
    };
    // The plain & evaluates every operand, so each function is looked up even after one was not
    // found.
    c.ok = bind(c.initialize, L"ole32.dll", "CoInitializeEx") & bind(c.uninitialize, L"ole32.dll", "CoUninitialize") &
           bind(c.create, L"ole32.dll", "CoCreateInstance") & bind(c.allocString, L"oleaut32.dll", "SysAllocString") &
           bind(c.freeString, L"oleaut32.dll", "SysFreeString");
  });
  return c;
}

// The Task Scheduler's class and service interface.
constexpr CLSID kTaskScheduler = {0x0f87369f, 0xa4e5, 0x4cfc, {0xbd, 0x3e, 0x73, 0xe6, 0x15, 0x45, 0x72, 0xdd}};
constexpr IID kITaskService = {0x2faba4c7, 0x4da9, 0x4013, {0x96, 0x97, 0x20, 0xcc, 0x3f, 0xd4, 0x0f, 0x85}};

using win::Wide;

std::string Narrow(const wchar_t* w) { return win::UTF8(w); }

// Sorts the failure into a code callers can test and keeps the raw value in the text: 0x80070005
// becomes Permission, 0x80070002 NotFound, and whatever is not listed IO.
Error ComError(std::string_view what, HRESULT hr) {
  Errc code = hr == E_ACCESSDENIED ? Errc::Permission
              : hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)
                  ? Errc::NotFound
                  : Errc::IO;
  char hex[16];
  // HRESULT is signed; going through 32 unsigned bits keeps a failure at eight hex digits, which
  // fit the buffer with the prefix and the terminator.
  std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(static_cast<std::uint32_t>(hr)));
  return Error(code, Cat(what, ": error ", hex));
}

// A BSTR owned for the length of a call.
class Bstr {
 public:
  explicit Bstr(const std::wstring& s) : b_(com().allocString(s.c_str())) {}
  ~Bstr() {
    if (b_) com().freeString(b_);
  }
  // A copy would hold the same string and free it twice.
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return b_; }

 private:
  BSTR b_;
};

template <class T>
struct Releaser {
  // COM objects are counted by reference, so the pointer gives up its reference with Release and
  // must not delete the object.
  void operator()(T* p) const {
    if (p) p->Release();
  }
};
template <class T>
using ComPtr = std::unique_ptr<T, Releaser<T>>;

// Stands for an argument left out. An empty VARIANT owns nothing, so nobody has to clear it.
VARIANT Empty() {
  VARIANT v;
  ::ZeroMemory(&v, sizeof v);
  v.vt = VT_EMPTY;
  return v;
}

// COM on this thread for the length of one operation.
class Apartment {
 public:
  // Declare it before any ComPtr in the same function: locals are destroyed in reverse order, so
  // the interfaces are released while COM is still up.
  Apartment() {
    HRESULT hr = com().initialize(nullptr, COINIT_MULTITHREADED);
    // S_FALSE, COM already started on this thread in the same mode, counts as success too and
    // needs its own matching uninitialize.
    owned_ = SUCCEEDED(hr);  // RPC_E_CHANGED_MODE: the thread has COM already
  }
  ~Apartment() {
    if (owned_) com().uninitialize();
  }

 private:
  bool owned_ = false;
};

// The connected service's root folder.
Result<ComPtr<ITaskFolder>> RootFolder() {
  if (!com().ok) return Fail(Errc::Unsupported, "COM is not on this system");
  ITaskService* raw = nullptr;
  HRESULT hr = com().create(kTaskScheduler, nullptr, CLSCTX_INPROC_SERVER, kITaskService, reinterpret_cast<void**>(&raw));
  if (FAILED(hr)) return Fail(ComError("the Task Scheduler", hr));
  // Owned from here on, so the later error returns release the service as well.
  ComPtr<ITaskService> service(raw);
  // The service must be connected before GetFolder is called. Four empty arguments mean this
  // computer and the current user.
  hr = service->Connect(Empty(), Empty(), Empty(), Empty());
  if (FAILED(hr)) return Fail(ComError("connect to the Task Scheduler", hr));
  ITaskFolder* root = nullptr;
  Bstr rootPath(L"\\");
  hr = service->GetFolder(rootPath.get(), &root);
  if (FAILED(hr)) return Fail(ComError("the Task Scheduler's root folder", hr));
  return ComPtr<ITaskFolder>(root);
}

// The name is the full path, folder included, since the lookup starts at the root. A missing task
// comes back as an error, not as a null pointer.
Result<ComPtr<IRegisteredTask>> FindTask(ITaskFolder& root, const std::string& name) {
  IRegisteredTask* task = nullptr;
  Bstr path(Wide(name));
  HRESULT hr = root.GetTask(path.get(), &task);
  if (FAILED(hr)) return Fail(ComError(Cat("task ", name), hr));
  return ComPtr<IRegisteredTask>(task);
}

}  // namespace

Result<std::string> UserSID() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
    return Fail(Errc::IO, Cat("OpenProcessToken: Windows error ", ::GetLastError()));
  // Asked twice: the first call has no buffer and is expected to fail, but it fills in the size
  // that the second one needs.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size ? size : 1);
  BOOL ok = ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  // Read before CloseHandle, which may set an error of its own.
  DWORD err = ::GetLastError();
  ::CloseHandle(token);
  if (!ok) return Fail(Errc::IO, Cat("GetTokenInformation: Windows error ", err));
  LPWSTR text = nullptr;
  // The identifier points into buf, so buf has to outlive this call. The text is allocated by the
  // system and is freed with LocalFree once copied.
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text))
    return Fail(Errc::IO, Cat("ConvertSidToStringSid: Windows error ", ::GetLastError()));
  std::string sid = Narrow(text);
  ::LocalFree(text);
  return sid;
}

Result<void> EnsureTaskIn(std::string_view folder, const std::string& sid, const std::string& exe,
                          const std::string& dir, bool force) {
  std::string name = TaskName(sid, folder);
  Apartment apartment;
  auto root = RootFolder();
  if (!root) return Fail(root.error());
  // A task that is found is kept without comparing its definition, so a new exe or dir takes
  // effect only with force. Any failed lookup, not just a missing task, goes on to register.
  if (!force && FindTask(**root, name)) return Ok();
  // The definition declares UTF-16, which the text is once widened.
  Bstr path(Wide(name)), xml(Wide(TaskXML(sid, exe, dir)));
  IRegisteredTask* task = nullptr;
  // Replaces a task of the same name or creates it. User and password stay empty: the task runs
  // with the token of the logged-on user, so no password is stored.
  HRESULT hr = (*root)->RegisterTask(path.get(), xml.get(), TASK_CREATE_OR_UPDATE, Empty(), Empty(),
                                     TASK_LOGON_INTERACTIVE_TOKEN, Empty(), &task);
  if (FAILED(hr)) return Fail(ComError(Cat("register task ", name), hr));
  // The caller needs only the outcome, so the returned reference is given up at once.
  if (task) task->Release();
  return Ok();
}

Result<void> EnsureTask(const std::string& exe, const std::string& dir, bool force) {
  auto sid = UserSID();
  if (!sid) return Fail(sid.error());
  return EnsureTaskIn(kTaskFolder, *sid, exe, dir, force);
}

Result<std::string> RegisteredDefinition(const std::string& name) {
  Apartment apartment;
  auto root = RootFolder();
  if (!root) return Fail(root.error());
  auto task = FindTask(**root, name);
  if (!task) return Fail(task.error());
  // get_Xml hands over a string the caller owns; it is copied to UTF-8 first and then freed.
  BSTR xml = nullptr;
  HRESULT hr = (*task)->get_Xml(&xml);
  if (FAILED(hr)) return Fail(ComError(Cat("task ", name), hr));
  std::string out = xml ? Narrow(xml) : std::string();
  if (xml) com().freeString(xml);
  return out;
}

// Takes the full name as TaskName makes it. Deleting a task that does not exist is an error.
Result<void> DeleteTask(const std::string& name) {
  Apartment apartment;
  auto root = RootFolder();
  if (!root) return Fail(root.error());
  Bstr path(Wide(name));
  if (HRESULT hr = (*root)->DeleteTask(path.get(), 0); FAILED(hr)) return Fail(ComError(Cat("delete task ", name), hr));
  return Ok();
}

Result<void> RunTask() {
  auto sid = UserSID();
  if (!sid) return Fail(sid.error());
  Apartment apartment;
  auto root = RootFolder();
  if (!root) return Fail(root.error());
  auto task = FindTask(**root, TaskName(*sid));
  if (!task) return Fail(task.error());
  IRunningTask* running = nullptr;
  // Run returns once the task is started, so success says nothing about how the program fares.
  HRESULT hr = (*task)->Run(Empty(), &running);
  if (FAILED(hr)) return Fail(ComError("run the start task", hr));
  // Drops only this reference; the started program keeps running.
  if (running) running->Release();
  return Ok();
}

void RemoveTasks() {
  // Works on the whole folder, so tasks registered under other users' identifiers are covered too.
  // The context given to PowerShell ends after 20 seconds.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  (void)desktop::RunPowerShell(*ctx, RemoveTasksCommand());
  cancel();
}

}  // namespace velmo::startup
