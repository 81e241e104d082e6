/*
 * Parses the JSON body of POST /api/live into a LiveRequest, applies the page's numbered control
 * changes to the session, renders one frame at the asked downsample and sends it back as a
 * length-prefixed JSON head followed by 8-bit RGBA pixels. Session::live applies changes under
 * liveMutex_, then renders under hostMutex_. The counter latest_ lets a newer request supersede an
 * older one, and the abort check set on the host ends a render at rest when the session stops, a
 * newer request arrives or the client leaves. prepared() caches reduced images by layer, depth and
 * downsample. The route answers a superseded frame with 409, UsageError with 400, Failure with 422
 * and anything else with 500.
 */
#include "preview/live.h"

#include <chrono>
#include <cstring>

#include "images/pixel_convert.h"
#include "preview/routes.h"
#include "runs/frame_work.h"
#include "values/errors.h"
#include "values/frame_settings.h"

namespace quiltora::preview {

using cli::Failure;
using cli::UsageError;
using nlohmann::json;

namespace {

// These cap a request's page name length and change count, and the number of pages whose applied
// sequence is remembered.
constexpr size_t MAX_PAGE_NAME = 64;
constexpr size_t MAX_CHANGES = 1024;
constexpr size_t PAGES_REMEMBERED = 256;

// The 8-bit RGBA form is the one liveReplyBody sends as pixels.
std::string rgba8(const Image& image) {
  std::string out;
  cli::toRgba8(image, out);
  return out;
}

// An absent key gives `otherwise`. A present value must be an integer, checked as int64 against
// [low, high] before it is narrowed, so 3.0 or "3" is refused.
int32_t wholeField(const json& body, const char* key, int32_t otherwise, int32_t low, int32_t high) {
  if (!body.contains(key)) return otherwise;
  const json& v = body[key];
  if (!v.is_number_integer() || v.get<int64_t>() < low || v.get<int64_t>() > high)
    throw UsageError(std::string("\"") + key + "\" is not a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high));
  return static_cast<int32_t>(v.get<int64_t>());
}

// An absent flag counts as false, and a present non-boolean such as 1 is refused.
bool flagField(const json& body, const char* key) {
  if (!body.contains(key)) return false;
  if (!body[key].is_boolean()) throw UsageError(std::string("\"") + key + "\" is true or false");
  return body[key].get<bool>();
}

void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

// Each field is optional with a default. Fields are read in order, so the first bad one names the
// UsageError thrown.
LiveRequest parseLiveRequest(const json& body) {
  LiveRequest r;
  if (body.contains("page")) {
    if (!body["page"].is_string() || body["page"].get<std::string>().size() > MAX_PAGE_NAME)
      throw UsageError("\"page\" is a name of at most " + std::to_string(MAX_PAGE_NAME) + " characters");
    r.page = body["page"].get<std::string>();
  }
  if (body.contains("sequence")) {
    // nlohmann parses non-negative integers as unsigned, so a negative or fractional sequence
    // fails this test.
    if (!body["sequence"].is_number_unsigned()) throw UsageError("\"sequence\" is not a count");
    r.sequence = body["sequence"].get<uint64_t>();
  }
  if (body.contains("changes")) {
    const json& changes = body["changes"];
    if (!changes.is_array() || changes.size() > MAX_CHANGES)
      throw UsageError("\"changes\" is a list of at most " + std::to_string(MAX_CHANGES) + " changes");
    for (const json& c : changes) {
      if (!c.is_object() || !c.contains("value") || !c["value"].is_string())
        throw UsageError("a change names its control's \"index\" and gives its \"value\" as text");
      // A change without "index" gets -1, and "removeAnimation" defaults to false.
      r.changes.push_back({wholeField(c, "index", -1, -1, INT32_MAX / 2), c["value"].get<std::string>(),
                           flagField(c, "removeAnimation")});
    }
  }
  // Session::live applies changes only when the sequence exceeds the page's applied number, which
  // starts at 0, so changes sent with sequence 0 would never apply.
  if (!r.changes.empty() && r.sequence == 0) throw UsageError("changes come with their \"sequence\" number");
  r.frame = wholeField(body, "frame", 1, INT32_MIN / 2, INT32_MAX / 2);
  r.downsample = wholeField(body, "downsample", 1, 1, MAX_LIVE_DOWNSAMPLE);
  r.moving = flagField(body, "moving");
  r.before = flagField(body, "before");
  return r;
}

// For example, 61 bytes of JSON get 3 spaces to make 64, the prefix is 40 00 00 00, and the pixels
// start at offset 68, a multiple of four.
std::string liveReplyBody(const LiveFrame& frame) {
  json head = {{"width", frame.width},   {"height", frame.height}, {"downsample", frame.downsample},
               {"milliseconds", frame.milliseconds}, {"errors", frame.errors}, {"applied", frame.applied},
               {"state", frame.state}};
  std::string text = head.dump();
  // The outer % 4 gives 0 when the text is already aligned: for 64 bytes, (4 - 0) % 4 = 0.
  text.append((4 - text.size() % 4) % 4, ' ');
  const auto length = static_cast<uint32_t>(text.size());
  std::string body;
  body.reserve(4 + text.size() + frame.pixels.size());
  // The length is written least significant byte first.
  for (int shift = 0; shift < 32; shift += 8) body.push_back(static_cast<char>((length >> shift) & 0xFF));
  body += text;
  body += frame.pixels;
  return body;
}

// Results are cached per (layer, depth, downsample) in prepared_. An entry holding nullopt means
// the given image is returned itself. live calls this with hostMutex_ held.
const offline::HostImage& Session::prepared(bool layer, PixelDepth depth, int32_t downsample) {
  const offline::HostImage& given = layer ? setup_.layer->image : inputImage();
  const auto key = std::tuple{layer, static_cast<int32_t>(depth), downsample};
  auto it = prepared_.find(key);
  if (it == prepared_.end()) {
    // No copy where the host would hand the image over itself.
    std::optional<offline::HostImage> made;
    // A prepared image is made only when the factor or depth differs, or when the host's
    // unchanged-at-factor-one test fails.
    if (downsample != 1 || depth != given.depth() || !given.unchangedAtFactorOne())
      made = offline::preparedFrameImage(given, depth, downsample);
    it = prepared_.emplace(key, std::move(made)).first;
  }
  return it->second ? *it->second : given;
}

LiveFrame Session::live(const LiveRequest& request) {
  // The factor is checked here regardless of how the request was built.
  if (request.downsample < 1 || request.downsample > MAX_LIVE_DOWNSAMPLE)
    throw UsageError("the live view's downsample factor is 1 to " + std::to_string(MAX_LIVE_DOWNSAMPLE));
  LiveFrame out;
  out.downsample = request.downsample;
  {
    // Changes in the page's order: a request the page sent before one
    // already applied carries nothing that one did not.
    std::lock_guard order(liveMutex_);
    // Once PAGES_REMEMBERED pages are recorded, a new page name clears every record, so each known
    // page starts again from 0.
    if (liveApplied_.size() >= PAGES_REMEMBERED && !liveApplied_.count(request.page)) liveApplied_.clear();
    uint64_t& applied = liveApplied_[request.page];
    // For example, with applied at 5, a request with sequence 7 applies its changes and records 7.
    // A late one with sequence 6 applies nothing but still receives applied = 7.
    if (request.sequence > applied) {
      for (const LiveChange& c : request.changes) {
        // An edit of an animated control sets a keyframe at the frame;
        // Remove animation keeps the value it has there at every frame.
        try {
          if (c.removeAnimation) setAnimated(c.index, false, request.frame);
          else setControl(c.index, c.value, request.frame);
        } catch (const UsageError& e) {
          out.errors[std::to_string(c.index)] = readableText(e.what());
        }
      }
      applied = request.sequence;
    }
    out.applied = applied;
  }
  // latest_ is bumped before waiting on hostMutex_. If another request bumps it meanwhile, this
  // one finds latest_ != mine and answers superseded without rendering.
  const uint64_t mine = ++latest_;
  std::lock_guard lock(hostMutex_);
  if (stopped_ || latest_ != mine) {
    out.superseded = true;
    out.state = lookAt(request.frame);
    return out;
  }
  offline::OfflineHost& host = *effect_.host;
  const offline::HostImage& input = inputImage();
  const PixelDepth depth = setup_.depth ? *setup_.depth : input.depth();
  const offline::HostImage& reducedInput = prepared(false, depth, request.downsample);
  // With "before", the prepared input at the asked downsample is returned and nothing is rendered.
  if (request.before) {
    out.width = reducedInput.width();
    out.height = reducedInput.height();
    out.pixels = rgba8(reducedInput.view());
    out.state = lookAt(request.frame);
    return out;
  }
  offline::FrameRequest frame;
  frame.time = request.frame * TIME_STEP;
  frame.timeStep = TIME_STEP;
  frame.timeScale = TIME_SCALE;
  frame.input = &input;
  frame.preparedInput = &reducedInput;
  if (setup_.layer) {
    frame.layer = &setup_.layer->image;
    frame.preparedLayer = &prepared(true, depth, request.downsample);
  }
  frame.depth = depth;
  frame.downsample = request.downsample;

  // A frame at rest shows its progress and gives way to any newer request;
  // one asked while a control moves is finished, so a drag always sees frames.
  const bool abortable = !request.moving;
  // percent_ is updated by the progress watch. rendering_ names this request while it renders and
  // is reset to 0 on both exits.
  percent_ = 0;
  rendering_ = mine;
  // Whether the page is still there is asked of the socket now and then, not at every check.
  bool gone = false;
  auto lastAsked = std::chrono::steady_clock::now();
  // The socket is polled at most every 10 ms, and once `gone` is true it is not asked again.
  const auto left = [&] {
    if (!gone && request.clientGone && std::chrono::steady_clock::now() - lastAsked >= std::chrono::milliseconds(10)) {
      lastAsked = std::chrono::steady_clock::now();
      gone = request.clientGone();
    }
    return gone;
  };
  // This check holds `left` by reference, valid only during this call, so both the normal and the
  // throwing path replace it with one that captures only this.
  host.setAbortCheck(
      [this, mine, abortable, &left] { return stopped_.load() || (abortable && latest_.load() != mine) || left(); });
  const auto start = std::chrono::steady_clock::now();
  std::optional<offline::FrameResult> result;
  try {
    const cli::FrameProgressWatch watch(host, frame, 100, [this](int32_t percent) { percent_ = percent; });
    result = host.renderFrame(frame);
  } catch (...) {
    host.setAbortCheck([this] { return stopped_.load(); });  // nothing of this frame's is held past it
    rendering_ = 0;
    throw;
  }
  host.setAbortCheck([this] { return stopped_.load(); });
  rendering_ = 0;
  out.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The same conditions are tested again after the render, because the host may return after being
  // aborted. A frame nobody waits for is counted in abandoned_.
  if (stopped_ || (abortable && latest_ != mine) || gone) {
    if (gone) ++abandoned_;
    out.superseded = true;
    out.state = lookAt(request.frame);
    return out;
  }
  // A plug-in error becomes a Failure, which the route answers with 422, and so does an empty
  // image.
  if (result->error()) throw Failure(cli::pluginFailure(request.frame, *result));
  const Image view = result->output.view();
  if (view.width <= 0 || view.height <= 0)
    throw Failure("the plug-in rendered no image for frame " + std::to_string(request.frame));
  out.width = view.width;
  out.height = view.height;
  out.pixels = rgba8(view);
  out.state = lookAt(request.frame);
  return out;
}

void addLiveRoute(GuardedServer& server, Session& session) {
  server.Post("/api/live", [&session, &server](const httplib::Request& req, httplib::Response& res) {
    try {
      // Parsing with exceptions off turns invalid JSON into a discarded value, which is_object
      // rejects, giving a 400.
      const json body = json::parse(req.body, nullptr, false);
      if (!body.is_object()) throw UsageError("the request's body is not a JSON object");
      LiveRequest request = parseLiveRequest(body);
      // The lambda holds req and server by reference and is called only inside session.live, while
      // this handler runs.
      request.clientGone = [&] { return server.clientGone(req); };
      LiveFrame f = session.live(request);
      if (f.superseded) {
        // The 409 still carries applied, errors and state, so the page learns which changes took
        // effect.
        answer(res, 409, {{"superseded", true}, {"applied", f.applied}, {"errors", f.errors}, {"state", f.state}});
        return;
      }
      // The binary body is set directly, with no-store so the browser never reuses a frame.
      res.body = liveReplyBody(f);
      res.set_header("Content-Type", "application/octet-stream");
      res.set_header("Cache-Control", "no-store");
    } catch (const UsageError& e) {
      answer(res, 400, {{"error", e.what()}});
    } catch (const Failure& e) {
      answer(res, 422, {{"error", e.what()}});
    } catch (const std::bad_alloc&) {
      answer(res, 500, {{"error", "out of memory"}});
    } catch (const std::exception& e) {
      answer(res, 500, {{"error", e.what()}});
    }
  });
}

}  // namespace quiltora::preview
