// The preview's server, guarded against connections that hold a worker
// without finishing a request. Every connection gets a deadline for its
// whole headers (not a time per read: a client sending one byte a second
// would pass that), then one for its body by the body's length; past it, a
// watchdog cuts the connection and its worker serves the next. While a
// request's work runs (a render may take long) there is no deadline, and
// the work can ask whether its client is still there.
//
// The server library hands no connection's socket out, so the watchdog
// finds them among this process's open files (sockets on the port served,
// each known by its peer and its inode) a few times a second; it acts on a
// socket only through a duplicate whose inode it has checked, so a number
// reused meanwhile is never touched.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

namespace quiltora::preview {

struct GuardTimes {
  std::chrono::milliseconds headers{10000};   // from the first byte awaited to the blank line
  uint64_t bodyBytesPerSecond = 1 << 20;      // the slowest body taken, after the headers' time
};

// The bytes a TCP connection has received so far, all its requests counted
// (0 where the kernel does not say).
uint64_t bytesReceived(int fd);

class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(GuardTimes times = {});
  // The port served, once bound: the watchdog looks for its connections.
  void guardPort(int port);
  ~GuardedServer() override;
  GuardedServer(const GuardedServer&) = delete;
  GuardedServer& operator=(const GuardedServer&) = delete;

  // From the pre-routing handler: the request's headers are in; its body
  // (Content-Length bytes, 0 for none) has until its own deadline.
  void headersRead(const httplib::Request& req);
  // Whether the client of this request has closed its connection (a closed
  // tab, a reloaded page): a render nobody waits for ends.
  bool clientGone(const httplib::Request& req);
  // Connections cut for missing their deadline, since the start.
  uint64_t cut() const;

 private:
  void watch();
  void scan();
  // A duplicate of the connection's socket, checked to be it; -1 when it is gone.
  int duplicate(const std::string& key) const;
  // After an answer is written the connection waits for its next request.
  void answered(const httplib::Request& req);

  struct Connection {
    int fd = -1;                 // the number it had when last seen
    uint64_t inode = 0;          // 0 until the watchdog has seen it
    bool seen = false;
    bool armed = true;
    bool inBody = false;         // the headers are in, the body on its way
    std::chrono::steady_clock::time_point deadline;
    uint64_t bodyEnds = 0;       // the bytes the requests so far took, at least (with the body on its way)
  };
  static std::string peer(const std::string& address, int port);

  GuardTimes times_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, Connection> connections_;  // by the client's address and port
  uint64_t cut_ = 0;
  int port_ = 0;
  bool ending_ = false;
  std::thread watchdog_;
};

}  // namespace quiltora::preview
