// What every request passes before any route sees it.
#include <arpa/inet.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "images/raster.h"
#include "preview/routes.h"
#include "values/errors.h"
#include "values/preset.h"

namespace quiltora::preview {

using nlohmann::json;

namespace {

// This is true only for a numeric IPv4 or IPv6 literal. The 16-byte buffer holds either family's
// binary form, and names like "localhost" fail both parses.
bool addressLiteral(const std::string& text) {
  unsigned char bytes[16];
  return ::inet_pton(AF_INET, text.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

bool loopback(const std::string& address) {
  return address.rfind("127.", 0) == 0 || address == "::1" || address == "localhost";
}
// These are the IPv4 and IPv6 wildcard binds.
bool everyAddress(const std::string& address) { return address == "0.0.0.0" || address == "::"; }

std::string urlHost(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// The image and preset uploads have their own caps, and every other path gets MAX_SMALL_BODY.
size_t bodyLimit(const std::string& path) {
  if (path == "/api/image") return static_cast<size_t>(cli::MAX_IMAGE_BYTES);
  if (path == "/api/preset") return cli::MAX_PRESET_BYTES;
  return MAX_SMALL_BODY;
}

// Compared in a time that does not tell how much of a guess was right.
bool sameKey(const std::string& given, const std::string& key) {
  // A length mismatch returns at once, so timing can reveal only the key's length.
  if (given.size() != key.size()) return false;
  unsigned char differ = 0;
  for (size_t i = 0; i < key.size(); ++i) differ |= static_cast<unsigned char>(given[i] ^ key[i]);
  return differ == 0;
}

// The value of a cookie among the request's Cookie headers; "" when none.
std::string cookie(const httplib::Request& req, const std::string& name) {
  const size_t count = req.get_header_value_count("Cookie");
  for (size_t i = 0; i < count; ++i) {
    const std::string line = req.get_header_value("Cookie", i);
    size_t at = 0;
    while (at < line.size()) {
      size_t end = line.find(';', at);
      if (end == std::string::npos) end = line.size();
      std::string pair = line.substr(at, end - at);
      // Leading spaces after each ';' are dropped, while trailing spaces stay in the value.
      const size_t first = pair.find_first_not_of(' ');
      pair = first == std::string::npos ? "" : pair.substr(first);
      // The '=' test stops a cookie "quiltora-key-80801" from matching the name
      // "quiltora-key-8080". The first match across all Cookie headers wins.
      if (pair.size() > name.size() && pair.compare(0, name.size(), name) == 0 && pair[name.size()] == '=')
        return pair.substr(name.size() + 1);
      at = end + 1;
    }
  }
  return "";
}

using Handled = httplib::Server::HandlerResponse;

}  // namespace

// The key is 16 bytes from getrandom, written as 32 lowercase hex characters.
std::string newKey() {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop keeps going until the buffer is full.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    // An interrupted call is retried, and any other error or a zero return throws with the errno
    // text.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw cli::Failure(std::string("cannot make the page's secret key: ") + std::strerror(errno));
    got += static_cast<size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string key;
  for (const unsigned char b : bytes) {
    key += digits[b >> 4];
    key += digits[b & 15];
  }
  return key;
}

// The port is part of the name because browsers do not scope cookies by port, so previews on two
// ports of one host keep separate keys.
std::string keyCookieName(const Served& served) {
  std::string name = "quiltora-key-";
  name += std::to_string(served.port);
  return name;
}

// Loopback binds get an empty string, and a wildcard bind is spelled out in the warning.
std::string listenWarning(const std::string& address) {
  if (loopback(address)) return "";
  std::string line = "quiltora preview: warning: listening on ";
  line += everyAddress(address) ? "every address of this machine (" + address + ")" : address;
  line += ", not this machine alone: anyone who reaches it and learns the key can see and change the look";
  return line;
}

std::string pageAddress(const Served& served) {
  std::string address = "http://";
  address += urlHost(served.address);
  address += ":";
  address += std::to_string(served.port);
  address += "/?key=";
  address += served.key;
  return address;
}

// Host must end in exactly ":<port>", so a Host without a port is refused. For example, with port
// 8080 and Host "[::1]:8080", the name becomes "::1" and matches a served address of "::1".
bool hostServed(const Served& served, const std::string& host) {
  std::string port = ":";
  port += std::to_string(served.port);  // appended: GCC 12 warns falsely of ":" + std::to_string(...) at -O3
  if (host.size() <= port.size() || host.compare(host.size() - port.size(), port.size(), port) != 0) return false;
  std::string name = host.substr(0, host.size() - port.size());
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name == served.address) return true;
  if (loopback(served.address) && name == "localhost") return true;
  // A wildcard bind accepts any numeric literal in Host but no DNS name.
  return everyAddress(served.address) && addressLiteral(name);
}

void addChecks(GuardedServer& server, const Served& served) {
  // Each refusal answers at once and stops routing. Only a request passing every check reaches
  // headersRead and then its route. The lambda keeps references to server and served, so both must
  // outlive the server's handling.
  server.set_pre_routing_handler([&server, &served](const httplib::Request& req, httplib::Response& res) {
    // A page of another site that reaches this port by a name of its own
    // (DNS rebinding) names that site in Host.
    const std::string host = req.get_header_value("Host");
    if (!hostServed(served, host)) {
      refuse(res, 403, "this server answers only requests to the address it serves");
      return Handled::Handled;
    }
    // The secret: the printed address's key, or the cookie its first visit set.
    const std::string name = keyCookieName(served);
    // A query key must be right even when a valid cookie is also sent. A right key sets the
    // cookie, so the page's later requests need no query key.
    if (req.has_param("key")) {
      if (!sameKey(req.get_param_value("key"), served.key)) {
        refuse(res, 403, "the key in this address is not this preview's: open the address it printed");
        return Handled::Handled;
      }
      // HttpOnly hides the key from page scripts, and SameSite=Strict keeps other sites' requests
      // from carrying it.
      res.set_header("Set-Cookie", name + "=" + served.key + "; Path=/; HttpOnly; SameSite=Strict");
    } else if (!sameKey(cookie(req, name), served.key)) {
      refuse(res, 403, "this preview needs its key: open the address it printed, key included");
      return Handled::Handled;
    }
    // Only methods other than GET and HEAD get the origin and body-size checks.
    if (req.method != "GET" && req.method != "HEAD") {
      // The page's own origin is the very address the request was sent to.
      const std::string origin = req.get_header_value("Origin");
      if ((!origin.empty() && origin != "http://" + host) || req.get_header_value("Sec-Fetch-Site") == "cross-site") {
        refuse(res, 403, "changes are taken only from the preview's own page");
        return Handled::Handled;
      }
      const size_t limit = bodyLimit(req.path);
      // A chunked body gives no length to check up front, and only /api/image may be sent that
      // way.
      if (req.has_header("Transfer-Encoding") && req.path != "/api/image") {
        refuse(res, 411, "a request's body must give its length");
        return Handled::Handled;
      }
      if (req.get_header_value_count("Content-Length") > 0) {
        const std::string length = req.get_header_value("Content-Length");
        // Only the first Content-Length value is read, and it is compared with the path's limit
        // before any body arrives.
        const unsigned long long n = std::strtoull(length.c_str(), nullptr, 10);
        if (n > limit) {
          refuse(res, 413, "the request's body is " + std::to_string(n) + " bytes, more than the " +
                               std::to_string(limit) + " it may be");
          return Handled::Handled;
        }
      }
    }
    // headersRead starts the body's deadline in the guard once the headers are accepted.
    server.headersRead(req);
    return Handled::Unhandled;
  });
}

// Valid UTF-8 is copied unchanged, and each byte outside a valid sequence becomes "\xHH" in
// uppercase hex, so the JSON dump is never handed invalid UTF-8.
std::string readableText(const std::string& text) {
  std::string out;
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    // The lead byte sets the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is
    // 4. Continuation bytes and 0xF8 or above get 0, which is invalid.
    size_t length = b[i] < 0x80 ? 1 : (b[i] >> 5) == 6 ? 2 : (b[i] >> 4) == 14 ? 3 : (b[i] >> 3) == 30 ? 4 : 0;
    bool valid = length > 0 && i + length <= n;
    for (size_t k = 1; valid && k < length; ++k) valid = (b[i + k] & 0xC0) == 0x80;
    if (valid && length > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are no UTF-8.
      uint32_t cp = b[i] & (0x7F >> length);
      for (size_t k = 1; k < length; ++k) cp = cp << 6 | (b[i + k] & 0x3F);
      // This is the smallest code point each length may carry. For example, C0 80 decodes to 0,
      // which is below 0x80, so each byte is escaped on its own, giving "\xC0\x80".
      const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= least[length] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (valid) {
      out.append(text, i, length);
      i += length;
    } else {
      static constexpr char digits[] = "0123456789ABCDEF";
      out += "\\x";
      out += digits[b[i] >> 4];
      out += digits[b[i] & 15];
      ++i;
    }
  }
  return out;
}

// The message passes through readableText because nlohmann's dump throws on invalid UTF-8 by
// default.
void refuse(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(json({{"error", readableText(message)}}).dump(), "application/json");
}

}  // namespace quiltora::preview
