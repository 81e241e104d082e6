// Scope objects for what a command takes from the host for its own use: a
// checked-out parameter is checked in, and an AEGP effect or stream reference
// disposed of, when the scope ends, also when a missing suite unwinds the
// command. The normal path gives them back explicitly, in its own order and
// keeping the first error; the destructors only cover what is left.
#pragma once

#include <cstring>

#include "host/host_suites.h"

namespace quiltora {

class ParamCheckout {
 public:
  explicit ParamCheckout(const PF_InData* in) : in_(in) { std::memset(&def_, 0, sizeof def_); }
  ~ParamCheckout() { checkin(); }
  ParamCheckout(const ParamCheckout&) = delete;
  ParamCheckout& operator=(const ParamCheckout&) = delete;

  // The value of the parameter at the frame's time.
  PF_Err checkout(PF_ParamIndex index) {
    checkin();
    std::memset(&def_, 0, sizeof def_);
    const PF_Err err = in_->inter.checkout_param(in_->effect_ref, index, in_->current_time,
                                                 in_->time_step, in_->time_scale, &def_);
    held_ = err == PF_Err_NONE;
    return err;
  }
  PF_Err checkin() {
    if (!held_) return PF_Err_NONE;
    held_ = false;
    return in_->inter.checkin_param(in_->effect_ref, &def_);
  }
  const PF_ParamDef& def() const { return def_; }
  bool held() const { return held_; }

 private:
  const PF_InData* in_;
  PF_ParamDef def_;
  bool held_ = false;
};

// An AEGP reference to this effect instance.
class EffectReference {
 public:
  explicit EffectReference(HostSuites& suites) : suites_(suites) {}
  ~EffectReference() {
    // Unwinding from a missing suite: a second missing suite must not throw
    // out of a destructor, and the first failure is the one reported.
    try {
      dispose();
    } catch (PF_Err) {
    }
  }
  EffectReference(const EffectReference&) = delete;
  EffectReference& operator=(const EffectReference&) = delete;

  AEGP_EffectRefH* out() { return &ref_; }
  AEGP_EffectRefH get() const { return ref_; }
  PF_Err dispose() {
    if (ref_ == nullptr) return PF_Err_NONE;
    AEGP_EffectRefH ref = ref_;
    ref_ = nullptr;
    return suites_.effects()->AEGP_DisposeEffect(ref);
  }

 private:
  HostSuites& suites_;
  AEGP_EffectRefH ref_ = nullptr;
};

// An AEGP reference to one control's stream.
class StreamReference {
 public:
  explicit StreamReference(HostSuites& suites) : suites_(suites) {}
  ~StreamReference() {
    try {
      dispose();
    } catch (PF_Err) {
    }
  }
  StreamReference(const StreamReference&) = delete;
  StreamReference& operator=(const StreamReference&) = delete;

  AEGP_StreamRefH* out() { return &ref_; }
  AEGP_StreamRefH get() const { return ref_; }
  PF_Err dispose() {
    if (ref_ == nullptr) return PF_Err_NONE;
    AEGP_StreamRefH ref = ref_;
    ref_ = nullptr;
    return suites_.streams()->AEGP_DisposeStream(ref);
  }

 private:
  HostSuites& suites_;
  AEGP_StreamRefH ref_ = nullptr;
};

// A handle made for the command; given back unless released to the host.
class HandleScope {
 public:
  explicit HandleScope(HostSuites& suites) : suites_(suites) {}
  ~HandleScope() {
    try {
      dispose();
    } catch (PF_Err) {
    }
  }
  HandleScope(const HandleScope&) = delete;
  HandleScope& operator=(const HandleScope&) = delete;

  PF_Handle make(uint64_t size) {
    dispose();
    handle_ = suites_.handles()->host_new_handle(size);
    return handle_;
  }
  PF_Handle get() const { return handle_; }
  // The host keeps the handle from now on.
  PF_Handle release() {
    PF_Handle h = handle_;
    handle_ = nullptr;
    return h;
  }
  void dispose() {
    if (handle_ == nullptr) return;
    PF_Handle h = handle_;
    handle_ = nullptr;
    suites_.handles()->host_dispose_handle(h);
  }

 private:
  HostSuites& suites_;
  PF_Handle handle_ = nullptr;
};

}  // namespace quiltora
