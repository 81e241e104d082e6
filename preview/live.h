// The live view: one request carries a page's newest changes and asks for the
// frame they make, so a change never waits a round trip for its frame.
//
// A page numbers its changes and sends, with every request, all those the
// server has not yet said it applied (each control's newest value). Requests
// may overtake one another on their way: a request older than one already
// applied changes nothing, since the newer one carried its changes too.
//
// A frame asked while a control moves ("moving") is rendered to its end, and
// the newest request waiting behind it renders next (those older are answered
// at once as superseded): a drag always sees frames. A frame asked at rest is
// ended by any newer request.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "preview/guard.h"
#include "preview/session.h"

namespace quiltora::preview {

struct LiveChange {
  int32_t index = -1;
  std::string value;                  // as the control's option reads it
  bool removeAnimation = false;       // Remove animation: the value at this frame, at every frame
};

struct LiveRequest {
  std::string page;                   // the page's own name for itself
  uint64_t sequence = 0;              // the newest change among `changes` (0: none)
  std::vector<LiveChange> changes;
  int32_t frame = 1;
  int32_t downsample = 1;             // 1 to MAX_LIVE_DOWNSAMPLE
  bool moving = false;
  bool before = false;                // the input as the module receives it, without the effect
  std::function<bool()> clientGone;   // whether the page that asked has left (its render then ends)
};

struct LiveFrame {
  bool superseded = false;
  int32_t width = 0, height = 0, downsample = 1;
  double milliseconds = 0;            // the module's render
  nlohmann::json errors = nlohmann::json::object();  // control index -> why its value was refused
  nlohmann::json state;               // values and panel after the changes (a frame superseded too)
  uint64_t applied = 0;               // the newest change of this page now applied
  std::string pixels;                 // RGBA, 8 bits, straight, rows top to bottom
};

constexpr int32_t MAX_LIVE_DOWNSAMPLE = 8;

// Reads a request's JSON body: UsageError naming what is wrong.
LiveRequest parseLiveRequest(const nlohmann::json& body);

// The reply's body: four bytes giving the length of the JSON that follows
// (little-endian), the JSON (padded with spaces so the pixels start on a
// multiple of four bytes), then the pixels.
std::string liveReplyBody(const LiveFrame& frame);

// POST /api/live.
void addLiveRoute(GuardedServer& server, Session& session);

}  // namespace quiltora::preview
