/*
 * Registers the preview's HTTP routes on a GuardedServer: the built-in page files, JSON endpoints
 * that read a request, call one Session method and answer with JSON, and a render route that
 * answers with raw pixel bytes and describes them in headers. addChecks is registered before any
 * route, so its checks run for every one. Most handlers run their work inside answering(), which
 * turns each thrown error type into a status code through refuse(). The exception and error
 * handlers, set last, give an answer to whatever escapes a handler or misses every route.
 */
#include "preview/routes.h"

#include <chrono>
#include <cstdio>
#include <fstream>

#include "values/errors.h"
#include "values/preset.h"
#include "images/raster.h"
#include "preview/live.h"
#include "preview/page_files.h"

namespace quiltora::preview {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Compact output with non-ASCII kept as it is; the replace handler puts a replacement character in
// place of invalid UTF-8 instead of throwing while the reply is being built.
void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// The control or frame numbers a request carries.
int32_t intField(const json& body, const char* key, int32_t otherwise) {
  // A missing key gives the default. A key that is present but not an integer, such as 2.5 or "3",
  // is refused with a 400.
  if (!body.contains(key)) return otherwise;
  if (!body[key].is_number_integer()) throw cli::UsageError(std::string("\"") + key + "\" is not a whole number");
  const int64_t v = body[key].get<int64_t>();
  // Only values within half the int32 range either way are accepted, so 1073741823 passes and
  // 2000000000 is refused.
  if (v < INT32_MIN / 2 || v > INT32_MAX / 2) throw cli::UsageError(std::string("\"") + key + "\" is out of range");
  return static_cast<int32_t>(v);
}

json jsonBody(const httplib::Request& req) {
  // Exceptions are off, so malformed text gives a discarded value. That is not an object, so it is
  // refused exactly like valid JSON that is not an object, such as [1].
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) throw cli::UsageError("the request's body is not a JSON object");
  return body;
}

int32_t frameOf(const httplib::Request& req) {
  // With no frame parameter the frame is 1, the same default the JSON routes give through
  // intField.
  if (!req.has_param("frame")) return 1;
  const std::string text = req.get_param_value("frame");
  try {
    size_t used = 0;
    const long v = std::stol(text, &used);
    // stol throws when there are no digits or the value overflows, and the empty catch swallows
    // that. used == size refuses trailing text such as "3x". These bounds are exclusive, while
    // intField's are inclusive.
    if (used == text.size() && v > INT32_MIN / 2 && v < INT32_MAX / 2) return static_cast<int32_t>(v);
  } catch (const std::exception&) {
  }
  // Every refusal path ends here, with the offending text shortened by textExcerpt.
  throw cli::UsageError("frame \"" + cli::textExcerpt(text) + "\" is not a whole number");
}

// Runs a request's work; what it throws becomes the reply, and the server serves on.
void answering(httplib::Response& res, const std::function<void()>& work) {
  // The catch clauses are tried in order, so any more specific type must stay above
  // std::exception. Something thrown that does not derive from std::exception passes through here
  // and reaches the server's exception handler.
  try {
    work();
  } catch (const cli::UsageError& e) {
    refuse(res, 400, e.what());
  } catch (const cli::Failure& e) {
    refuse(res, 422, e.what());
  } catch (const offline::HostError& e) {
    refuse(res, 500, e.what());
  } catch (const std::bad_alloc&) {
    refuse(res, 500, "out of memory");
  } catch (const std::exception& e) {
    refuse(res, 500, e.what());
  }
}

// A name the browser gave an upload, kept to its last part and plain letters,
// so it can stand in a message and a command line; the extension names the format.
std::string uploadName(const std::string& given) {
  // filename() drops any folders, and then only letters, digits, '.', '-' and '_' are kept. For
  // example, "../a b/ph?to.png" becomes "ph?to.png" and then "phto.png".
  std::string name = fs::path(given).filename().string(), plain;
  for (const char ch : name)
    if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == '_') plain += ch;
  // The last 100 characters are kept, not the first, so the extension that names the format
  // survives.
  if (plain.size() > 100) plain = plain.substr(plain.size() - 100);
  if (plain.empty() || plain.front() == '.') plain = "upload" + plain;
  return plain;
}

std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
  // An empty pattern would be found at every position, and the loop would never end.
  if (what.empty()) return text;
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // replaced again. Replacing "a" with "aa" in "a" gives "aa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

}  // namespace

void addRoutes(GuardedServer& server, Session& session, const Served& served) {
  addChecks(server, served);

  // Each built-in file gets a GET route at "/" plus its name. The type comes from the extension,
  // and anything that is neither .html nor .css is served as JavaScript.
  for (const PageFile& file : pageFiles()) {
    const std::string name(file.name);
    const std::string type = name.ends_with(".html") ? "text/html; charset=utf-8"
                             : name.ends_with(".css") ? "text/css; charset=utf-8"
                                                      : "text/javascript; charset=utf-8";
    // The handler captures file and type by value, so it outlives the loop. The bytes are copied
    // into a new string for each request.
    const auto handler = [file, type](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(file.bytes), type.c_str());
      res.set_header("Cache-Control", "no-store");
      res.set_header("X-Content-Type-Options", "nosniff");
      // The page runs its own script and nothing fetched from elsewhere.
      res.set_header("Content-Security-Policy",
                     "default-src 'self'; img-src 'self' data: blob:; frame-ancestors 'none'");
    };
    server.Get("/" + name, handler);
    if (name == "index.html") server.Get("/", handler);
  }

  // The state. With ?since=VERSION (the "version" of a state the page has)
  // the answer waits until the look changes, at most 25 seconds, then gives
  // the state as it is: a second page follows the first by asking again.
  server.Get("/api/state", [&session](const httplib::Request& req, httplib::Response& res) {
    answering(res, [&] {
      const int32_t frame = frameOf(req);
      if (req.has_param("since")) {
        const std::string since = req.get_param_value("since");
        char* end = nullptr;
        const unsigned long long version = std::strtoull(since.c_str(), &end, 10);
        // strtoull would wrap "-1" to a huge version, so a leading '-' is refused. An empty string
        // is refused because strtoull leaves end at its '\0'. Any trailing text is refused because
        // end does not reach the end.
        if (since.empty() || *end != '\0' || since.front() == '-')
          throw cli::UsageError("since \"" + cli::textExcerpt(since) + "\" is not a state's version");
        // This blocks one pool thread for up to 25 seconds. The frame is parsed first, so a bad
        // frame fails at once instead of after the wait.
        session.waitForChange(version, std::chrono::seconds(25));
      }
      reply(res, 200, session.state(frame));
    });
  });
  // Animates a control from its value at the frame, or removes its
  // animation on purpose: {"index": N, "animated": false, "frame": F}.
  server.Post("/api/animation", [&session](const httplib::Request& req, httplib::Response& res) {
    answering(res, [&] {
      const json body = jsonBody(req);
      // The index defaults to -1, which settableControl refuses as "there is no control number
      // -1".
      if (!body.contains("animated") || !body["animated"].is_boolean())
        throw cli::UsageError("say \"animated\": true or false");
      reply(res, 200, session.setAnimated(intField(body, "index", -1), body["animated"].get<bool>(),
                                          intField(body, "frame", 1)));
    });
  });
  server.Post("/api/control", [&session](const httplib::Request& req, httplib::Response& res) {
    answering(res, [&] {
      const json body = jsonBody(req);
      // Values arrive as text even for numbers; the session parses them against the control's
      // type.
      if (!body.contains("value") || !body["value"].is_string())
        throw cli::UsageError("a control's value is given as text");
      // A bad index is refused here by answering's plain 400. Errors from inside setControl,
      // including an unknown index, reach the inner catch instead, which adds the index so the
      // page can point at the control.
      const int32_t index = intField(body, "index", -1);
      try {
        reply(res, 200, session.setControl(index, body["value"].get<std::string>(), intField(body, "frame", 1)));
      } catch (const cli::UsageError& e) {
        reply(res, 400, {{"error", readableText(e.what())}, {"index", index}});
      }
    });
  });
  server.Post("/api/render", [&session, &server](const httplib::Request& req, httplib::Response& res) {
    answering(res, [&] {
      const json body = jsonBody(req);
      // Raw pixels are sent only for a JSON true. Any other value, or no field, means the frame is
      // converted to 8-bit RGBA.
      const bool raw = body.contains("raw") && body["raw"].is_boolean() && body["raw"].get<bool>();
      const auto start = std::chrono::steady_clock::now();
      RenderedFrame f = session.render(intField(body, "frame", 1), intField(body, "downsample", 1), raw,
                                       [&] { return server.clientGone(req); });
      // A superseded or abandoned render answers 409 and still carries its counters, so the page
      // can tell it from a failure.
      if (f.superseded) {
        reply(res, 409, {{"superseded", true},
                         {"milliseconds", f.milliseconds},
                         {"abortChecks", f.abortChecks},
                         {"progressCalls", f.progressCalls}});
        return;
      }
      // Shown on the frame by the page; the frame is what render gives.
      if (!f.notice.empty()) res.set_header("X-Notice", f.notice);
      res.set_header("X-Width", std::to_string(f.width));
      res.set_header("X-Height", std::to_string(f.height));
      res.set_header("X-Downsample", std::to_string(f.downsample));
      // Any depth other than 8 or 16 is reported as "32".
      res.set_header("X-Depth", f.depth == DEPTH_8 ? "8" : f.depth == DEPTH_16 ? "16" : "32");
      char ms[32];
      // Two decimals, so 12.3456 ms is sent as "12.35".
      std::snprintf(ms, sizeof ms, "%.2f", f.milliseconds);
      res.set_header("X-Render-Milliseconds", ms);
      res.set_header("X-Abort-Checks", std::to_string(f.abortChecks));
      res.set_header("X-Progress-Calls", std::to_string(f.progressCalls));
      // Where the server's time went, for the browser's own timing of the request.
      const double total = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      char timing[160];
      // total also covers the wait for the session's lock and work outside the render. For
      // example, "render;dur=40.00, convert;dur=3.10, total;dur=45.20" leaves 2.1 ms spent
      // elsewhere.
      std::snprintf(timing, sizeof timing, "render;dur=%.2f, convert;dur=%.2f, total;dur=%.2f", f.milliseconds,
                    f.convertMilliseconds, total);
      res.set_header("Server-Timing", timing);
      // The content type is set as a header because the body is assigned directly, not through
      // set_content.
      res.body = std::move(f.pixels);  // megabytes: moved, not copied
      res.set_header("Content-Type", "application/octet-stream");
    });
  });
  addLiveRoute(server, session);
  server.Get("/api/progress", [&session](const httplib::Request&, httplib::Response& res) {
    // This route is not wrapped in answering. progress() only reads atomic counters.
    reply(res, 200, session.progress());
  });
  server.Post("/api/preset", [&session](const httplib::Request& req, httplib::Response& res) {
    answering(res, [&] {
      // The name is cleaned like an upload's name, and the body is handed over as raw preset text
      // without being parsed here.
      const std::string name = req.has_param("name") ? uploadName(req.get_param_value("name")) : "preset";
      reply(res, 200, session.loadPreset(req.body, name, frameOf(req)));
    });
  });
  server.Get("/api/preset", [&session](const httplib::Request&, httplib::Response& res) {
    answering(res, [&] {
      res.set_content(session.presetText(), "application/json");
      res.set_header("Content-Disposition", "attachment; filename=\"quiltora-preset.json\"");
    });
  });
  server.Post("/api/save", [&session](const httplib::Request&, httplib::Response& res) {
    answering(res, [&] { reply(res, 200, {{"saved", session.savePreset()}}); });
  });
  server.Get("/api/command", [&session](const httplib::Request& req, httplib::Response& res) {
    answering(res, [&] { reply(res, 200, {{"command", session.commandLine(frameOf(req))}}); });
  });
  // An image this session had, chosen again (undo): {"role": "input", "number": N, "frame": F}.
  server.Post("/api/image/choose", [&session](const httplib::Request& req, httplib::Response& res) {
    answering(res, [&] {
      const json body = jsonBody(req);
      if (!body.contains("role") || !body["role"].is_string()) throw cli::UsageError("say the image's \"role\"");
      // Only a non-negative whole number passes, so -1 and 2.0 are refused.
      if (!body.contains("number") || !body["number"].is_number_unsigned())
        throw cli::UsageError("\"number\" is an image's number from the state");
      reply(res, 200, session.chooseImage(body["role"].get<std::string>(), body["number"].get<uint64_t>(),
                                          intField(body, "frame", 1)));
    });
  });
  // This handler takes a content reader, so the body arrives in chunks and is never held whole in
  // memory.
  server.Post("/api/image", [&session, &served](const httplib::Request& req, httplib::Response& res,
                                                 const httplib::ContentReader& content) {
    answering(res, [&] {
      // The role is not checked here. setImage refuses any role that is not "input" or "layer",
      // but only after the file has been written. A missing name becomes "upload" through
      // uploadName.
      const std::string role = req.get_param_value("role");
      const std::string name = uploadName(req.get_param_value("name"));
      // The upload passes through the private folder under the name the
      // browser gave it, so the image reader's message names that file.
      const fs::path file = served.uploads / name;
      // The destructor deletes the temporary file on every way out: a normal return, the 413
      // answer, or a throw.
      struct Remove {
        fs::path file;
        ~Remove() {
          std::error_code ec;
          fs::remove(file, ec);
        }
      } removeAfter{file};
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      if (!out) throw cli::Failure("cannot keep the upload " + name + " for reading");
      uint64_t received = 0;
      const uint64_t limit = static_cast<uint64_t>(cli::MAX_IMAGE_BYTES);
      bool tooLarge = false;
      // The callback returns false to stop reading when the limit is passed or a write fails.
      // content() then reports an incomplete body.
      const bool complete = content([&](const char* data, size_t length) {
        received += length;
        // The chunk that crosses the limit is counted but not written. For example, with limit L,
        // a total of L-10 followed by a 20-byte chunk reaches L+10 and stops.
        if (received > limit) {
          tooLarge = true;
          return false;
        }
        out.write(data, static_cast<std::streamsize>(length));
        return static_cast<bool>(out);
      });
      // The stream is closed before it is checked, so a failed flush also counts as a broken
      // upload.
      out.close();
      // This is checked before complete, because when the reader is stopped on purpose complete is
      // false too.
      if (tooLarge) {
        refuse(res, 413, name + ": more than the " + std::to_string(limit) + " bytes an image may be");
        return;
      }
      if (!complete || !out) throw cli::Failure("the upload of " + name + " broke off");
      try {
        reply(res, 200, session.setImage(role, file, name, frameOf(req)));
      } catch (const cli::Failure& e) {
        // The private folder's path is swapped for the browser's name in the message, so the
        // answer names only the file the user chose.
        throw cli::Failure(replaceAll(e.what(), file.string(), name));
      }
    });
  });

  // This answers for whatever escapes a handler. That includes non-std exceptions, and errors from
  // the progress route, which has no answering.
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    refuse(res, 500, "the request failed inside the server");
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Only an empty body is filled, so a JSON error already set by refuse or reply stays. A
    // request that matches no route gets "no such page".
    if (res.body.empty()) refuse(res, res.status, res.status == 404 ? "no such page" : "the request was refused");
  });
}

}  // namespace quiltora::preview
