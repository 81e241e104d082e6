// The account of what the effect still holds after a command, and the
// records of its calls the tests read.
#include <algorithm>

#include "offline/host_state.h"
#include "offline/pixel_format.h"

namespace quiltora::offline {

using namespace detail;

// ---- Holdings ----------------------------------------------------------------------

bool Holdings::empty() const {
  // preRenderDataHeld is not tested here, so pre-render data the host still holds does not make
  // the holdings non-empty.
  return handles.empty() && worlds.empty() && suites.empty() && params.empty() && aegpRefs.empty() &&
         misuses.empty();
}

// Writes one "kind: item" line per entry, with the kinds in a fixed order. Empty holdings give an
// empty string.
std::string Holdings::describe() const {
  std::string text;
  auto add = [&](const char* what, const std::vector<std::string>& items) {
    for (const auto& item : items) text += std::string(what) + ": " + item + "\n";
  };
  add("handle", handles);
  add("world", worlds);
  add("suite", suites);
  add("parameter", params);
  add("AEGP reference", aegpRefs);
  add("misuse", misuses);
  return text;
}

Holdings OfflineHost::outstanding() const {
  const State& s = *state_;
  Holdings h;
  for (const auto& [key, block] : s.handles) {
    // The table's key is the block pointer, and that pointer is the PF_Handle value the effect was
    // given.
    const auto handle = reinterpret_cast<PF_Handle>(const_cast<HandleBlock*>(key));
    if (block->disposed) continue;
    // Handles held as pre-render data are counted rather than listed as left over.
    if (std::find(s.heldPreRenderData.begin(), s.heldPreRenderData.end(), handle) != s.heldPreRenderData.end()) {
      ++h.preRenderDataHeld;
      continue;
    }
    // Excluded handles appear neither in the list nor in the count.
    if (s.excludedHandle(handle)) continue;
    h.handles.push_back("handle of " + std::to_string(block->size) + " bytes");
  }
  for (const auto& [data, world] : s.worlds) {
    h.worlds.push_back(std::string("world ") + depthName(world.image.depth) + " " + std::to_string(world.image.width) +
                       "x" + std::to_string(world.image.height));
  }
  std::sort(h.worlds.begin(), h.worlds.end());  // one order, whatever the table's
  for (const auto& [key, balance] : s.suiteBalance) {
    // Adds one line per acquire not yet released. For example, a balance of 2 gives two identical
    // lines, and zero or a negative balance gives none.
    for (int64_t i = 0; i < balance; ++i) h.suites.push_back(key.name + " " + std::to_string(key.version));
  }
  // Each parameter still checked out is listed by its index.
  for (const auto& [def, index] : s.checkedOut) h.params.push_back("checked-out parameter " + std::to_string(index));
  for (const auto& [key, ref] : s.effectRefs) {
    // Disposed references are skipped, so only references still live are listed.
    if (!ref->disposed) h.aegpRefs.push_back("effect reference");
  }
  for (const auto& [key, ref] : s.streamRefs) {
    if (!ref->disposed) h.aegpRefs.push_back("stream reference " + std::to_string(ref->index));
  }
  // The misuses recorded by the callbacks come out with the rest of the holdings.
  h.misuses = s.account.misuses();
  return h;
}

int64_t OfflineHost::callCount(HostOperation op) const { return state_->account.count(op); }
void OfflineHost::recordCalls(bool on) { state_->recordingCalls = on; }
const std::vector<std::string>& OfflineHost::callLog() const { return state_->log; }
void OfflineHost::clearCallLog() { state_->log.clear(); }
const std::vector<std::string>& OfflineHost::aegpRegistrations() const { return state_->registrations; }
PF_InData& OfflineHost::inData() { return state_->in; }
PF_Handle OfflineHost::sequenceData() const { return state_->sequenceData; }
PF_Handle OfflineHost::globalData() const { return state_->globalData; }

std::vector<uint8_t> OfflineHost::handleBytes(PF_Handle handle) const {
  const HandleBlock* block = state_->liveHandle(handle);
  // Throws for unknown and disposed handles alike. Otherwise the result is a copy of size bytes,
  // so later writes by the effect do not change it.
  if (!block) throw HostError("not a live handle of this host");
  const auto* first = static_cast<const uint8_t*>(block->data);
  return std::vector<uint8_t>(first, first + block->size);
}

int64_t OfflineHost::liveHandleCount() const {
  // Counts every block not yet disposed, including pre-render data and excluded handles, which
  // outstanding leaves out of its list.
  return std::count_if(state_->handles.begin(), state_->handles.end(), [](const auto& e) { return !e.second->disposed; });
}


}  // namespace quiltora::offline
