// The preview's HTTP requests, and the checks every request passes first: it
// names the address served (Host), a change comes from the page itself
// (Origin), and its body is no larger than what it carries may be.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <httplib.h>

#include "preview/session.h"

namespace quiltora::preview {

struct Served {
  std::string address;                // as listened on: "127.0.0.1", "::1", "0.0.0.0"
  int port = 0;
  std::filesystem::path uploads;      // a private folder the uploads pass through
};

// The Host values a request may carry for this server: the address and port
// served, "localhost" for a loopback address, and any address literal when
// listening on every address (a name could be rebound; an address cannot).
bool hostServed(const Served& served, const std::string& host);

// The largest bodies: a preset as render bounds it, an image file by the
// host's image limit, anything else a few kilobytes.
constexpr size_t MAX_SMALL_BODY = size_t{64} << 10;

void addRoutes(httplib::Server& server, Session& session, const Served& served);

}  // namespace quiltora::preview
