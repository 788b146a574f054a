// The simulated service: answers the /v1/ API from the scenario and the
// simulator's control calls under /sim/, records every /v1/ request, and
// drives the edges through a small interface. No sockets here: the HTTP
// server hands requests in and writes the answers out.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apitypes/apitypes.h"
#include "base/clock.h"
#include "base/error.h"
#include "scenario.h"

namespace velmo::sim {

struct Request {
  std::string method;
  std::string path;   // without the query, still percent-escaped
  std::string query;  // after "?", still escaped; empty when none
  bool has_token = false;
  std::string token;  // the bearer token
  std::string body;
};

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  Duration delay{};  // hold the answer back this long
};

// The parts of an edge that a gate can silence.
enum class Part { Endpoint, AltPort, Probe, Gateway };
std::string_view PartName(Part p);

// Counters of one gate, as the control call shows them.
struct GateStats {
  std::size_t edge = 0;
  Part part = Part::Endpoint;
  bool silent = false;
  std::uint64_t forwarded = 0;  // datagrams passed towards the edge
  std::uint64_t replies = 0;    // datagrams passed back
  std::uint64_t dropped = 0;    // datagrams dropped while silent
  std::int64_t first_reply_ns = 0;  // Unix ns of the first reply since the last mark; 0: none
  std::int64_t last_reply_ns = 0;
};

// What the service needs of the edges.
class Edges {
 public:
  virtual ~Edges() = default;
  // Lets the device with this public key (base64) into every edge with this
  // tunnel address.
  virtual Result<void> AllowDevice(const std::string& public_key, const Prefix& address) = 0;
  // Silences or opens one part of an edge (a missing part, such as the
  // alternative port of an edge without one, is no error).
  virtual Result<void> Silence(std::size_t edge, Part part, bool silent) = 0;
  // The relay forwards to this edge from now on.
  virtual Result<void> RelayTo(std::size_t edge) = 0;
  // Every gate's counters.
  virtual std::vector<GateStats> Gates() = 0;
  // Forgets the first replies of every gate (a new mark).
  virtual void Mark() = 0;
};

struct RecordedRequest {
  std::uint64_t seq = 0;
  std::int64_t unix_ms = 0;
  std::string method, path, query;
  bool has_token = false;
  std::string token;
  std::string body;
  int status = 0;
};

class Service {
 public:
  // edges may be null (no edge is driven); record gets every recorded request
  // as one JSON line (without the line feed).
  Service(Scenario sc, Plan plan, Edges* edges, Clock& clock, std::function<void(const std::string&)> record = {});

  // Sets up the scenario's devices at the edges.
  Result<void> Init();

  Answer Handle(const Request& r);

  std::vector<RecordedRequest> Requests(std::uint64_t since = 0) const;
  // The information document of GET /sim/info.
  std::string Info() const;

 private:
  struct Device {
    std::string id;
    std::string public_key;
    Prefix address;
    std::string name;
    std::string edge;     // edge id of the running session; empty when none
    std::string session;  // its id
  };
  struct Script {
    ScriptEntry entry;
    std::int64_t left;
  };

  Answer control(const Request& r);
  Answer api(const Request& r, std::optional<ScriptEntry> s);
  std::optional<ScriptEntry> takeScript(const Request& r, const std::string& when);

  Answer connect(const Request& r, Device& d, const std::optional<ScriptEntry>& s);
  Answer registerDevice(const std::string& public_key, const std::string& name, std::string* token_out,
                        apitypes::RegisterResponse* out);
  // Sign-in and the account (account.cpp): the answer, or nullopt for a
  // request that is not theirs.
  std::optional<Answer> accountAPI(const Request& r);
  Answer login(const Request& r);
  // Learning a game's servers (learn.cpp): the answer, or nullopt for a
  // request that is not one of its own.
  std::optional<Answer> learnAPI(const Request& r);
  Answer gameRules(const std::string& id);
  Answer gameIcon(const std::string& id, const std::string& query) const;
  Answer estimate(const Request& r);
  std::string edgeListJSON() const;
  std::string gamesJSON() const;
  std::string networkJSON() const;

  Device* deviceOf(const Request& r);
  Result<Prefix> freeAddress() const;
  std::optional<std::size_t> edgeIndex(const std::string& id) const;
  void record(const Request& r, int status);

  Scenario sc_;  // its games gain what devices teach it
  const Plan plan_;
  Edges* edges_;
  Clock& clock_;
  std::function<void(const std::string&)> record_;

  mutable std::mutex mu_;
  std::map<std::string, Device> devices_;       // by public key
  std::map<std::string, std::string> tokens_;   // device token -> public key
  std::set<std::string> sessions_;              // account session tokens from sign-in
  struct Code {
    std::string code;
    WallTime issued;
  };
  std::map<std::string, Code> codes_;                  // sign-in codes mailed, by address
  std::map<std::string, std::string> session_email_;  // session token -> its address
  struct Learned {
    std::string name;
    std::vector<Prefix> prefixes;
    int polls = 0;
  };
  std::map<std::string, Learned> learned_;  // learn jobs by game id
  std::set<std::string> hidden_;                // edges left out of the list and of the choice
  std::deque<Script> scripts_;
  std::vector<RecordedRequest> requests_;
  std::uint64_t seq_ = 0;
  std::uint64_t next_device_ = 0;
  std::uint64_t next_session_ = 0;
};

// A JSON error answer in the service's envelope.
Answer ErrorAnswer(int status, const std::string& code, const std::string& message);

}  // namespace velmo::sim
