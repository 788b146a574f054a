/*
 * Writes a small table of limits into a policy store and takes them out again. The names
 * SlowUpdates returns are the record of what to undo, and RestoreUpdates compares the store with
 * the same table, so a value written under an earlier number in the table is no longer recognised
 * and stays. UndoSessionPolicies drives the removal from a saved State and updates that state.
 */
#include "desktop/install/download_policy.h"

namespace velmo::desktop {

const std::vector<std::pair<std::string, std::uint32_t>>& UpdatePolicy() {
  // Kilobytes per second: about 2 Mbit/s.
  static const std::vector<std::pair<std::string, std::uint32_t>> t{{"DOMaxBackgroundDownloadBandwidth", 256}};
  return t;
}

std::pair<std::vector<std::string>, std::optional<Error>> SlowUpdates(PolicyStore* store) {
  std::vector<std::string> set;
  if (!store) return {set, std::nullopt};
  for (const auto& [name, v] : UpdatePolicy()) {
    if (store->Get(name)) continue;  // already there: not ours
    // The names set before the failure are still returned, so the caller can undo them.
    if (auto r = store->Set(name, v); !r) return {set, r.error()};
    set.push_back(name);
  }
  return {set, std::nullopt};
}

Result<void> RestoreUpdates(PolicyStore* store, const std::vector<std::string>& names) {
  if (names.empty() || !store) return Ok();
  std::optional<Error> first;
  for (const auto& name : names) {
    const std::pair<std::string, std::uint32_t>* entry = nullptr;
    for (const auto& e : UpdatePolicy())
      if (e.first == name) entry = &e;
    if (!entry) continue;  // never ours to remove
    auto v = store->Get(name);
    if (!v || *v != entry->second) continue;
    // A failed delete does not stop the others; the first error is reported at the end.
    if (auto r = store->Delete(name); !r && !first) first = r.error();
  }
  if (first) return Fail(*first);
  return Ok();
}

bool UndoSessionPolicies(State& st, PolicyStore* store, const std::function<Result<void>()>& clearPriority,
                         std::optional<Error>* error) {
  const State before = st;
  auto note = [error](const Error& e) {
    if (error && !*error) *error = e;
  };
  if (!st.Slowed.empty()) {
    // The list is cleared whole or kept whole. After a partial failure a retry is harmless: names
    // already deleted are found absent and skipped.
    if (auto r = RestoreUpdates(store, st.Slowed); r) st.Slowed.clear();
    else note(r.error());
  }
  if (clearPriority) {
    if (auto r = clearPriority(); r) st.Priority = false;
    else note(r.error());
  }
  return !(st == before);
}

}  // namespace velmo::desktop
