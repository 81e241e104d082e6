// The preview's HTTP requests, and the checks every request passes first
// (before routing, so a route added later is covered too): it names the
// address served (Host), carries the secret key the printed address gave (in
// the address or, after the first visit, the cookie it set), a change comes
// from the page itself (Origin), and its body is no larger than what it
// carries may be and comes within its deadline.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <httplib.h>

#include "preview/guard.h"
#include "preview/session.h"

namespace quiltora::preview {

struct Served {
  std::string address;                // as listened on: "127.0.0.1", "::1", "0.0.0.0"
  int port = 0;
  std::filesystem::path uploads;      // a private folder the uploads pass through
  std::string key;                    // the secret every request carries
};

// A new secret: 128 random bits from the kernel, in hexadecimal.
std::string newKey();
// The cookie that carries the key after the first visit: named by the port,
// as cookies are kept by host alone.
std::string keyCookieName(const Served& served);
// A line warning that `address` is reachable from other machines; "" for a
// loopback address.
std::string listenWarning(const std::string& address);
// The address the page is opened at, key included.
std::string pageAddress(const Served& served);

// The Host values a request may carry for this server: the address and port
// served, "localhost" for a loopback address, and any address literal when
// listening on every address (a name could be rebound; an address cannot).
bool hostServed(const Served& served, const std::string& host);

// The largest bodies: a preset as render bounds it, an image file by the
// host's image limit, anything else a few kilobytes.
constexpr size_t MAX_SMALL_BODY = size_t{64} << 10;

// The checks above, as the server's pre-routing handler.
void addChecks(GuardedServer& server, const Served& served);
void addRoutes(GuardedServer& server, Session& session, const Served& served);

// Text as it can stand in a JSON answer: bytes that are no UTF-8 shown as \xNN.
std::string readableText(const std::string& text);
// An error answer: {"error": message}, the message kept readable.
void refuse(httplib::Response& res, int status, const std::string& message);

}  // namespace quiltora::preview
