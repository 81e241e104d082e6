// Fault injection and call counting, shared by the host-free RenderServices
// and the offline host: each counts the calls of its own operations, can be
// made to fail a chosen call of one, and records the misuses it sees.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/numeric.h"

namespace quiltora::offline {

// Op is an enum class whose values run from 0 to COUNT - 1.
template <class Op, size_t COUNT>
class CallAccount {
 public:
  // Counts the call of op and returns the failure planned for it, or 0.
  ErrorCode enter(Op op) {
    const int64_t call = ++calls_[index(op)];
    for (const Fault& f : faults_) {
      if (f.op == op && f.call == call) return f.code;
    }
    return ERR_NONE;
  }
  // Counts a run of up to count calls of op that ends at the first one a
  // failure is planned for: returns how many calls come before that one
  // (count when none fails), and sets code to its failure (0 when none).
  // The calls made are counted, the failed one included, exactly as the same
  // calls one by one through enter().
  int64_t enterRun(Op op, int64_t count, ErrorCode& code) {
    int64_t& calls = calls_[index(op)];
    int64_t passed = count;
    code = ERR_NONE;
    for (const Fault& f : faults_) {
      // The earliest planned call of the run; of two for the same call, the
      // one planned first (as enter() finds it).
      if (f.op == op && f.call > calls && f.call - calls - 1 < passed) {
        passed = f.call - calls - 1;
        code = f.code;
      }
    }
    calls += passed + (code != ERR_NONE ? 1 : 0);
    return passed;
  }
  // Makes the call-th call of op (counting from 1) return code.
  void failOn(Op op, int64_t call, ErrorCode code) { faults_.push_back(Fault{op, call, code}); }
  void clearFaults() { faults_.clear(); }
  // Whether any failure is planned; while none is, counting a call is all
  // enter() does.
  bool faultsPlanned() const { return !faults_.empty(); }
  int64_t count(Op op) const { return calls_[index(op)]; }

  void misuse(std::string what) { misuses_.push_back(std::move(what)); }
  const std::vector<std::string>& misuses() const { return misuses_; }

  static size_t index(Op op) { return static_cast<size_t>(op); }

 private:
  struct Fault {
    Op op;
    int64_t call;
    ErrorCode code;
  };
  std::vector<Fault> faults_;
  std::array<int64_t, COUNT> calls_{};
  std::vector<std::string> misuses_;
};

}  // namespace quiltora::offline
