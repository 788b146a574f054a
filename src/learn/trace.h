// The kernel network trace: named real-time sessions that turn the network
// events of every process of the computer into decoded packets for a callback.
//
// Two slots exist, each with a fixed session name; a slot runs one trace at a
// time (its callers hold a lock of their own), the two may run together. The
// events come from a TraceSource (the platform's kernel trace, or a double in
// tests) as raw event records, which the portable decoder below turns into
// packets.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/netaddr.h"

namespace velmo::learn {

inline constexpr int learnSlot = 0;    // servers of named processes
inline constexpr int trafficSlot = 1;  // bytes per program
inline constexpr std::string_view traceSessionNames[2] = {"Velmo Learn", "Velmo Traffic"};

// One decoded network event, passed by value.
struct packet {
  std::uint32_t pid = 0;        // from the payload
  std::uint32_t headerPID = 0;  // from the record's header
  std::string_view proto;       // "tcp" or "udp" (static text)
  IPAddr daddr;                 // IPv4, never mapped
  IPAddr saddr;
  std::uint16_t dport = 0;
  std::uint16_t sport = 0;
  std::uint32_t size = 0;  // bytes, of all the packets it stands for
  bool recv = false;
  std::uint32_t count = 1;  // packets: a source that counts in the kernel hands one event per flow and flush
  // The addresses are the packet's own, as it went: a received one's
  // destination is its receiver's (the Linux kernel trace). Otherwise the
  // destination is the remote side unless it is one of this computer's.
  bool sided = false;
  friend bool operator==(const packet&, const packet&) = default;
};

using PacketFunc = std::function<void(packet)>;

// A provider id in its in-memory byte order.
using Guid = std::array<std::uint8_t, 16>;
// The kernel network provider, {7DD42A49-5329-4832-8DFD-43D979153A88}.
extern const Guid kKernelNetwork;

// The parts of a raw event record that the decoder reads.
struct eventRecord {
  std::uint32_t ProcessID = 0;  // header's process id
  Guid ProviderID{};
  std::uint16_t ID = 0;  // event id
  const std::uint8_t* UserData = nullptr;
  std::uint16_t UserDataLength = 0;
  std::uintptr_t UserContext = 0;  // the slot
  std::uint32_t Count = 1;         // the packets it stands for (their bytes are the payload's size)
  bool Sided = false;              // see packet::sided
};

// The decoded ids: 10, 12, 15 TCP sends and connects, 11 a TCP receive,
// 42 and 43 a UDP send and receive.
std::optional<packet> parsePacket(const eventRecord& r);
// pid, size (little-endian), destination and source IPv4 (network order),
// destination and source port (big-endian): the first 20 bytes.
packet decodePayload(std::string_view proto, std::span<const std::uint8_t> payload, std::uint32_t headerPID);
// The inverse, for sources that build records themselves.
std::array<std::uint8_t, 20> encodePayload(std::uint32_t pid, std::uint32_t size, const IPAddr& daddr,
                                           const IPAddr& saddr, std::uint16_t dport, std::uint16_t sport);
// Delivers one record to its slot's callback; records of a slot without one
// (or of no slot) are dropped. Returns 0.
int eventCallback(const eventRecord& r);

// A process that started (with its parent), or one that loaded another
// program.
struct ProcessChange {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;  // of a start
  bool exec = false;         // it loaded another program
  friend bool operator==(const ProcessChange&, const ProcessChange&) = default;
};

// One running session of a source.
class TraceRun {
 public:
  virtual ~TraceRun() = default;
  // Blocks on the processing thread, handing each event to deliver, until the
  // session ends: no error when Stop ended it or it ended without a fault;
  // Errc::NotFound when the session disappeared (a clean end only after Stop).
  virtual Result<void> Process(const std::function<void(const eventRecord&)>& deliver) = 0;
  // Ends the session; Process returns soon after. Any thread, many times.
  virtual void Stop() = 0;
  // False when the events carry no sizes (size 0 says nothing).
  virtual bool CountsBytes() const { return true; }
  // A source that sees each connected socket once a poll, rather than each
  // packet, gives its interval; zero for one that sees every packet.
  virtual Duration PollInterval() const { return Duration::zero(); }
  // A source that learns of processes as they start or load another
  // program hands them on: true with those since the last call, in their
  // order; false when it cannot tell, or lost some (the caller then reads
  // the whole process table).
  virtual bool ProcessChanges(std::vector<ProcessChange>& out) {
    (void)out;
    return false;
  }
  // From now on the events of these processes are enough: a source that can
  // leave out the others before they reach the program does (events whose
  // process it does not know yet still come). The callback still decides.
  virtual void Narrow(const std::vector<std::uint32_t>& pids) { (void)pids; }
  // The processes narrowed to are the same, but may have moved: a source
  // that leaves out the others by where they run looks again.
  virtual void Rescope() {}
};

class TraceSource {
 public:
  virtual ~TraceSource() = default;
  // Starts the named session; its records carry slot as UserContext.
  // Errc::Exists when a session of that name runs already, Errc::Permission
  // when the system refuses it for want of rights. Errors (also those of
  // TraceRun::Process) name the step that failed; startSession passes them
  // on as they are.
  virtual Result<std::unique_ptr<TraceRun>> Start(std::string_view name, int slot) = 0;
  // The same, narrowed from its start to these processes (TraceRun::Narrow):
  // a source that names the sockets open at its start names only theirs,
  // so that what the start costs follows them, not the machine. By default
  // Start, then Narrow.
  virtual Result<std::unique_ptr<TraceRun>> StartNarrowed(std::string_view name, int slot,
                                                          const std::vector<std::uint32_t>& pids) {
    auto run = Start(name, slot);
    if (run) (*run)->Narrow(pids);
    return run;
  }
  // Stops a session of that name left behind by a copy of the program that
  // no longer runs. A session whose owner runs is left alone: Errc::Exists.
  virtual Result<void> StopLeftover(std::string_view name) = 0;
};

// The source startSession uses: the one set here, else the platform's.
void SetTraceSource(std::shared_ptr<TraceSource> s);
std::shared_ptr<TraceSource> CurrentTraceSource();
// The platform's source (defined by the OS adapter). On Linux the kernel
// trace (bpftrace_linux.h) falling back to the table poll
// (polltrace_linux.h). On Windows (trace_windows.cpp) a named real-time ETW
// session of the kernel network provider (level 5, IPv4 keyword 0x10) in
// event-record mode; a running owner holds a named event
// "Global\velmo-trace-<session>" (Local\ when Global is refused), and
// StopLeftover stops only a session with no such owner. The session itself
// cannot run under wine.
std::shared_ptr<TraceSource> NewTraceSource();

// "watching network traffic needs administrator rights"
Error errNeedsAdmin();
bool IsNeedsAdmin(const Error& e);

// One running trace.
class traceSession {
 public:
  ~traceSession();
  traceSession(const traceSession&) = delete;
  traceSession& operator=(const traceSession&) = delete;

  int slot() const;
  // Stops the trace, waits at most 5 s for its processing to end and detaches
  // the slot's callback. The processing error, or "ProcessTrace did not
  // return" when it outlived the wait.
  Result<void> stop();
  // True with the processing error (empty when none) once processing ended.
  std::pair<bool, Error> ended() const;
  // Sends the stop without waiting.
  void stopSession();
  // False when the trace's events carry no sizes.
  bool countsBytes() const;
  // Zero, or the interval at which the trace sees each connected socket.
  Duration pollInterval() const;
  // See TraceRun::ProcessChanges.
  bool processChanges(std::vector<ProcessChange>& out);
  // Only these processes' events are wanted (see TraceRun::Narrow).
  void narrow(const std::vector<std::uint32_t>& pids);
  // See TraceRun::Rescope.
  void rescope();

  struct State;

 private:
  friend Result<std::unique_ptr<traceSession>> startSession(int slot, PacketFunc onPacket,
                                                             const std::vector<std::uint32_t>* narrowTo);
  explicit traceSession(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Starts the trace of a slot (0 or 1) delivering packets to onPacket on the
// trace's processing thread. A session of the slot's name that runs already is
// stopped when a copy of the program that ended left it behind, and the start
// tried once more; one owned by a running copy is never stopped.
// With narrowTo, narrowed to those processes from the start
// (TraceSource::StartNarrowed).
Result<std::unique_ptr<traceSession>> startSession(int slot, PacketFunc onPacket,
                                                   const std::vector<std::uint32_t>* narrowTo = nullptr);

}  // namespace velmo::learn
