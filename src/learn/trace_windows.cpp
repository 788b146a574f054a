// The kernel network trace on Windows: a named real-time session of Event
// Tracing for Windows with the kernel network provider's IPv4 events
// enabled, consumed on the processing thread. The session functions come
// from advapi32.dll, bound by name on first use. A running owner keeps a
// named object per session, so that a session left behind by a copy that
// ended can be told from one that another copy still runs.
#include <windows.h>
#include <evntcons.h>
#include <evntrace.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "learn/trace.h"
#include "learn/trace_windows.h"

namespace velmo::learn {

namespace {

static_assert(sizeof(EVENT_TRACE_PROPERTIES) == 120, "the properties' layout as the system publishes it");

using StartTraceFn = ULONG(WINAPI*)(PTRACEHANDLE, LPCWSTR, PEVENT_TRACE_PROPERTIES);
using ControlTraceFn = ULONG(WINAPI*)(TRACEHANDLE, LPCWSTR, PEVENT_TRACE_PROPERTIES, ULONG);
using EnableTraceEx2Fn = ULONG(WINAPI*)(TRACEHANDLE, LPCGUID, ULONG, UCHAR, ULONGLONG, ULONGLONG, ULONG,
                                        PENABLE_TRACE_PARAMETERS);
using OpenTraceFn = TRACEHANDLE(WINAPI*)(PEVENT_TRACE_LOGFILEW);
using ProcessTraceFn = ULONG(WINAPI*)(PTRACEHANDLE, ULONG, LPFILETIME, LPFILETIME);
using CloseTraceFn = ULONG(WINAPI*)(TRACEHANDLE);

struct ETW {
  StartTraceFn start = nullptr;
  ControlTraceFn control = nullptr;
  EnableTraceEx2Fn enable = nullptr;
  OpenTraceFn open = nullptr;
  ProcessTraceFn process = nullptr;
  CloseTraceFn close = nullptr;
  bool ok() const { return start && control && enable && open && process && close; }
};

const ETW& Api() {
  static const ETW e = [] {
    ETW r;
    void* m = win::SystemLibrary(L"advapi32.dll");
    auto get = [m](const char* name) { return win::Export(m, name); };
    r.start = reinterpret_cast<StartTraceFn>(get("StartTraceW"));
    r.control = reinterpret_cast<ControlTraceFn>(get("ControlTraceW"));
    r.enable = reinterpret_cast<EnableTraceEx2Fn>(get("EnableTraceEx2"));
    r.open = reinterpret_cast<OpenTraceFn>(get("OpenTraceW"));
    r.process = reinterpret_cast<ProcessTraceFn>(get("ProcessTrace"));
    r.close = reinterpret_cast<CloseTraceFn>(get("CloseTrace"));
    return r;
  }();
  return e;
}

constexpr TRACEHANDLE kInvalidTrace = ~TRACEHANDLE(0);
constexpr ULONGLONG kIPv4Keyword = 0x10;
constexpr std::size_t kNameRoom = 512 * sizeof(wchar_t);

// A fresh properties buffer: the record and room for the session's name.
struct Properties {
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(sizeof(EVENT_TRACE_PROPERTIES) + kNameRoom, 0);
  Properties() {
    auto* p = get();
    p->Wnode.BufferSize = static_cast<ULONG>(buf.size());
    p->Wnode.ClientContext = 1;  // query-performance-counter time stamps
    p->Wnode.Flags = WNODE_FLAG_TRACED_GUID;
    p->LogFileMode = EVENT_TRACE_REAL_TIME_MODE;
    p->FlushTimer = 1;
    p->LoggerNameOffset = sizeof(EVENT_TRACE_PROPERTIES);
  }
  EVENT_TRACE_PROPERTIES* get() { return reinterpret_cast<EVENT_TRACE_PROPERTIES*>(buf.data()); }
};

using win::Wide;

}  // namespace

Error TraceStepError(TraceStep step, unsigned long code) {
  static constexpr std::string_view kNames[] = {"StartTrace", "EnableTraceEx2", "OpenTrace", "ProcessTrace"};
  // Only a refused start says the rights are missing; a refusal of a later
  // step, once the session was granted, is that step's own failure.
  Errc c = code == ERROR_ACCESS_DENIED && step == TraceStep::Start ? Errc::Permission
           : code == ERROR_ALREADY_EXISTS                           ? Errc::Exists
           : code == ERROR_WMI_INSTANCE_NOT_FOUND                   ? Errc::NotFound
           : code == ERROR_CANCELLED                                ? Errc::Cancelled
                                                                    : Errc::IO;
  return Error(c, Cat(kNames[static_cast<int>(step)], ": ", win::SystemText(code)));
}

namespace {

// The named object a running owner of a session keeps.
std::wstring OwnerName(std::string_view session, bool global) {
  return (global ? L"Global\\velmo-trace-" : L"Local\\velmo-trace-") + Wide(session);
}

HANDLE HoldOwner(std::string_view session) {
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, OwnerName(session, true).c_str());
  if (!h) h = CreateEventW(nullptr, TRUE, FALSE, OwnerName(session, false).c_str());
  return h;
}

bool OwnerRuns(std::string_view session) {
  for (bool global : {true, false}) {
    HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, OwnerName(session, global).c_str());
    if (h) {
      CloseHandle(h);
      return true;
    }
    if (GetLastError() == ERROR_ACCESS_DENIED) return true;  // it exists, not ours to open
  }
  return false;
}

class ETWRun;

void WINAPI OnEvent(PEVENT_RECORD e);

class ETWRun final : public TraceRun {
 public:
  ETWRun(std::wstring name, int slot, TRACEHANDLE handle, HANDLE owner)
      : name_(std::move(name)), slot_(slot), handle_(handle), owner_(owner) {}
  ~ETWRun() override {
    Stop();
    if (owner_) CloseHandle(owner_);
  }

  // Opens the consumer before Process, so that a failure is Start's.
  Result<void> Open() {
    EVENT_TRACE_LOGFILEW log{};
    log.LoggerName = name_.data();
    log.ProcessTraceMode = PROCESS_TRACE_MODE_REAL_TIME | PROCESS_TRACE_MODE_EVENT_RECORD;
    log.EventRecordCallback = OnEvent;
    log.Context = this;
    trace_ = Api().open(&log);
    if (trace_ == kInvalidTrace) return Fail(TraceStepError(TraceStep::Open, GetLastError()));
    return Ok();
  }

  Result<void> Process(const std::function<void(const eventRecord&)>& deliver) override {
    deliver_ = &deliver;
    TRACEHANDLE trace = trace_;
    ULONG rc = Api().process(&trace, 1, nullptr, nullptr);
    deliver_ = nullptr;
    CloseConsumer();
    // A session that ended (0) or whose consumer was closed (1223) ended
    // cleanly, whoever ended it; one that vanished (4201) did so only after
    // our stop.
    if (rc == ERROR_SUCCESS || rc == ERROR_CANCELLED) return Ok();
    return Fail(TraceStepError(TraceStep::Process, rc));
  }

  // Stops the session, then closes the consumer, which lets ProcessTrace
  // return also when the session's end does not reach it.
  void Stop() override {
    if (stopped_.exchange(true)) return;
    Properties p;
    (void)Api().control(handle_, nullptr, p.get(), EVENT_TRACE_CONTROL_STOP);
    CloseConsumer();
  }

  void CloseConsumer() {
    if (!closed_.exchange(true)) (void)Api().close(trace_);
  }

  void Deliver(const EVENT_RECORD& e) {
    auto* d = deliver_.load();
    if (!d) return;
    eventRecord r;
    r.ProcessID = e.EventHeader.ProcessId;
    std::memcpy(r.ProviderID.data(), &e.EventHeader.ProviderId, 16);
    r.ID = e.EventHeader.EventDescriptor.Id;
    r.UserData = static_cast<const std::uint8_t*>(e.UserData);
    r.UserDataLength = e.UserDataLength;
    r.UserContext = static_cast<std::uintptr_t>(slot_);
    (*d)(r);
  }

 private:
  std::wstring name_;
  int slot_;
  TRACEHANDLE handle_;
  TRACEHANDLE trace_ = kInvalidTrace;
  HANDLE owner_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> closed_{false};
  std::atomic<const std::function<void(const eventRecord&)>*> deliver_{nullptr};
};

void WINAPI OnEvent(PEVENT_RECORD e) {
  if (e && e->UserContext) static_cast<ETWRun*>(e->UserContext)->Deliver(*e);
}

class ETWSource final : public TraceSource {
 public:
  Result<std::unique_ptr<TraceRun>> Start(std::string_view name, int slot) override {
    if (!Api().ok()) return Fail(Errc::Unsupported, "the event tracing functions are missing");
    std::wstring wname = Wide(name);
    TRACEHANDLE handle = 0;
    Properties p;
    ULONG rc = Api().start(&handle, wname.c_str(), p.get());
    if (rc != ERROR_SUCCESS) return Fail(TraceStepError(TraceStep::Start, rc));
    GUID provider;
    std::memcpy(&provider, kKernelNetwork.data(), 16);
    rc = Api().enable(handle, &provider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, TRACE_LEVEL_VERBOSE, kIPv4Keyword, 0, 0,
                      nullptr);
    if (rc != ERROR_SUCCESS) {
      Properties stop;
      (void)Api().control(handle, nullptr, stop.get(), EVENT_TRACE_CONTROL_STOP);
      return Fail(TraceStepError(TraceStep::Enable, rc));
    }
    auto run = std::make_unique<ETWRun>(wname, slot, handle, HoldOwner(name));
    if (auto r = run->Open(); !r) return Fail(r.error());
    return std::unique_ptr<TraceRun>(std::move(run));
  }

  Result<void> StopLeftover(std::string_view name) override {
    if (!Api().ok()) return Fail(Errc::Unsupported, "the event tracing functions are missing");
    if (OwnerRuns(name)) return Fail(Errc::Exists, Cat("the trace ", Quote(name), " belongs to a running copy"));
    // Its answer is not read: the start tried once more decides.
    Properties p;
    (void)Api().control(0, Wide(name).c_str(), p.get(), EVENT_TRACE_CONTROL_STOP);
    return Ok();
  }
};

}  // namespace

std::shared_ptr<TraceSource> NewTraceSource() { return std::make_shared<ETWSource>(); }

}  // namespace velmo::learn
