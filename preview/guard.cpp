#include "preview/guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace quiltora::preview {

namespace {

using Clock = std::chrono::steady_clock;

// The bytes a request's line and headers took at the least: each written as
// tightly as a client may write it. Headers the server adds itself (the
// peer's address and port, in capitals with underscores) were never sent.
uint64_t headerBytesAtLeast(const httplib::Request& req) {
  uint64_t bytes = req.method.size() + 1 + req.path.size() + 1 + 8 + 2;
  for (const auto& [name, value] : req.headers) {
    bool added = !name.empty();
    for (const char ch : name) added = added && (std::isupper(static_cast<unsigned char>(ch)) || ch == '_');
    if (!added) bytes += name.size() + 1 + value.size() + 2;
  }
  return bytes + 2;
}

uint64_t bodyLength(const httplib::Request& req) {
  if (req.get_header_value_count("Content-Length") == 0) return 0;
  return std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
}

}  // namespace

std::string GuardedServer::peer(const std::string& address, int port) { return address + "|" + std::to_string(port); }

GuardedServer::GuardedServer(GuardTimes times) : times_(times) {
  set_logger([this](const httplib::Request& req, const httplib::Response&) { answered(req); });
  watchdog_ = std::thread([this] { watch(); });
}

GuardedServer::~GuardedServer() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  watchdog_.join();
}

void GuardedServer::guardPort(int port) {
  std::lock_guard lock(mutex_);
  port_ = port;
}

// The connections open now: every socket of this process whose own port is
// the one served and which has a peer (the listening socket has none).
void GuardedServer::scan() {
  for (auto& [key, c] : connections_) c.seen = false;
  if (DIR* folder = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (*end != '\0' || fd == own || fd < 0) continue;
      struct stat st {};
      if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
      sockaddr_storage local{}, remote{};
      socklen_t localLength = sizeof local, remoteLength = sizeof remote;
      char host[NI_MAXHOST] = "", service[NI_MAXSERV] = "";
      if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
          ::getnameinfo(reinterpret_cast<sockaddr*>(&local), localLength, nullptr, 0, service, sizeof service,
                        NI_NUMERICSERV) != 0 ||
          std::atoi(service) != port_)
        continue;
      if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0 ||
          ::getnameinfo(reinterpret_cast<sockaddr*>(&remote), remoteLength, host, sizeof host, service, sizeof service,
                        NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        continue;
      Connection& c = connections_[peer(host, std::atoi(service))];
      if (c.inode != 0 && c.inode != st.st_ino) c = Connection{};  // a new connection from the same peer port
      if (c.inode == 0 && c.fd < 0 && !c.inBody && c.bodyEnds == 0) c.deadline = Clock::now() + times_.headers;
      c.inode = st.st_ino;
      c.fd = static_cast<int>(fd);
      c.seen = true;
    }
    ::closedir(folder);
  }
  std::erase_if(connections_, [](const auto& entry) { return !entry.second.seen; });
}

int GuardedServer::duplicate(const std::string& key) const {
  const auto it = connections_.find(key);
  if (it == connections_.end() || it->second.inode == 0) return -1;
  const int fd = ::fcntl(it->second.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_ino != it->second.inode) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void GuardedServer::headersRead(const httplib::Request& req) {
  std::lock_guard lock(mutex_);
  // A connection the watchdog has not seen yet is known from here on.
  Connection& c = connections_[peer(req.remote_addr, req.remote_port)];
  const uint64_t body = bodyLength(req);
  if (body == 0) {
    c.armed = false;
    c.bodyEnds += headerBytesAtLeast(req);
    return;
  }
  // The body's bytes follow the headers': the connection has all of it once
  // it has received at least this many bytes.
  c.bodyEnds += headerBytesAtLeast(req) + body;
  c.deadline = Clock::now() + times_.headers +
               std::chrono::milliseconds(body * 1000 / std::max<uint64_t>(times_.bodyBytesPerSecond, 1));
  c.armed = true;
  c.inBody = true;
}

void GuardedServer::answered(const httplib::Request& req) {
  {
    std::lock_guard lock(mutex_);
    const auto it = connections_.find(peer(req.remote_addr, req.remote_port));
    if (it == connections_.end()) return;
    Connection& c = it->second;
    c.inBody = false;
    // The next request's headers, after the time a kept-alive connection may idle.
    c.deadline = Clock::now() + times_.headers + std::chrono::seconds(CPPHTTPLIB_KEEPALIVE_TIMEOUT_SECOND);
    c.armed = true;
  }
  wake_.notify_all();
}

bool GuardedServer::clientGone(const httplib::Request& req) {
  std::lock_guard lock(mutex_);
  const std::string key = peer(req.remote_addr, req.remote_port);
  if (!connections_.count(key)) scan();
  const int fd = duplicate(key);
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  const bool gone = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  ::close(fd);
  return gone;
}

uint64_t GuardedServer::cut() const {
  std::lock_guard lock(mutex_);
  return cut_;
}

void GuardedServer::watch() {
  std::unique_lock lock(mutex_);
  while (!ending_) {
    if (port_ > 0) scan();
    const auto now = Clock::now();
    for (auto& [key, c] : connections_) {
      if (!c.armed || c.inode == 0 || c.deadline > now) continue;
      c.armed = false;
      // A body that has come whole is the work's to answer, however long it
      // takes (and where the kernel does not say, it is taken as whole).
      const int fd = duplicate(key);
      if (fd < 0) continue;
      const uint64_t received = c.inBody ? bytesReceived(fd) : 0;
      if (!c.inBody || (received != 0 && received < c.bodyEnds)) {
        ::shutdown(fd, SHUT_RDWR);
        ++cut_;
      }
      ::close(fd);
    }
    wake_.wait_for(lock, std::chrono::milliseconds(250));
  }
}

}  // namespace quiltora::preview
