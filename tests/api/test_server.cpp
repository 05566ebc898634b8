/*
 * Gives HTTP client tests local peers whose behaviour they control. TestServer passes handlers to
 * a full HTTP server, while RawServer accepts connections on its own thread, reads one request
 * from each and lets a script write whatever bytes it likes. Scripts can hold an answer back by
 * waiting on a Gate, so both destructors open the gate before they stop anything. The raw sockets
 * bind to loopback on a port chosen by the system, and the platform wrappers share one convention:
 * accept_socket returns 0 on failure.
 */
#include "test_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <zlib.h>

#include <stdexcept>

namespace karvelo::test {

NoProxyEnv::NoProxyEnv() {
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                           "NO_PROXY", "no_proxy"})
    vars_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
}

void Gate::wait() {
  std::unique_lock lock(mutex_);
  // Returns at once if the gate is already open; nothing here closes it again, so later waiters
  // pass straight through.
  cv_.wait(lock, [&] { return open_; });
}

void Gate::open() {
  {
    // Setting the flag under the mutex keeps a waiter from missing the notification between
    // testing the flag and going to sleep.
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  cv_.notify_all();
}

TestServer::TestServer() = default;

TestServer::TestServer(const std::string& cert_file, const std::string& key_file) : server_(cert_file, key_file) {}

TestServer::~TestServer() {
  // Must come before stop(), so that a handler still waiting on the gate can finish.
  gate_.open();
  server_.stop();
}

void TestServer::post(const std::string& pattern, Handler handler) { server_.post(pattern, std::move(handler)); }

void TestServer::get(const std::string& pattern, Handler handler) { server_.get(pattern, std::move(handler)); }

void TestServer::start() { server_.start(); }

namespace {

#ifdef _WIN32
using socklen_t = int;
using ssize_t = int;
// Winsock raises no SIGPIPE, so a zero flag lets write_all use the same send call on both
// platforms.
constexpr int MSG_NOSIGNAL = 0;
constexpr int SHUT_RDWR = SD_BOTH;
int close_socket(Socket fd) { return ::closesocket(fd); }
Socket open_socket() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("WSAStartup failed");
  const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd == INVALID_SOCKET) throw std::runtime_error("socket failed");
  return fd;
}
Socket accept_socket(Socket listener) {
  const SOCKET fd = ::accept(listener, nullptr, nullptr);
  return fd == INVALID_SOCKET ? 0 : fd;
}
// Winsock's send takes an int length, so one call is capped at 1 GiB and write_all loops for the
// rest.
int io_size(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, 1 << 30)); }
#else
int close_socket(Socket fd) { return ::close(fd); }
Socket open_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  return fd;
}
Socket accept_socket(Socket listener) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? 0 : fd;
}
std::size_t io_size(std::size_t n) { return n; }
#endif

Socket bound_socket(int& port) {
  const Socket fd = open_socket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system for a free port; getsockname then reads back which one it chose.
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind failed");
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// Reads one request: the head up to the blank line and as many body bytes as it announces.
void read_request(Socket fd) {
  std::string data;
  char buffer[4096];
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    data.append(buffer, static_cast<std::size_t>(n));
    // Searches all data so far, because the blank line may be split across two reads.
    head_end = data.find("\r\n\r\n");
  }
  std::size_t length = 0;
  std::string lower = data.substr(0, head_end);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (const auto at = lower.find("content-length:"); at != std::string::npos)
    length = std::stoul(lower.substr(at + 15));
  // Counts body bytes that arrived with the head: with head_end 100 and length 20 it reads until
  // 124 bytes are there. Closing a socket with unread input can reset the connection and lose the
  // answer.
  while (data.size() < head_end + 4 + length) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

void write_all(Socket fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, io_size(bytes.size() - done), MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

RawServer::RawServer(Script script) : script_(std::move(script)) {
  listen_fd_ = bound_socket(port_);
  if (::listen(listen_fd_, 16) != 0) throw std::runtime_error("listen failed");
  // Started last, once the port is known and listening, so clients may connect as soon as the
  // constructor returns.
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  gate_.open();
  ::shutdown(listen_fd_, SHUT_RDWR);  // ends the accept below
#ifdef _WIN32
  close_socket(listen_fd_);  // Windows ends a waiting accept only when the socket closes
  if (thread_.joinable()) thread_.join();
#else
  // Joining before closing keeps the descriptor number from being reused while serve() may still
  // use it.
  if (thread_.joinable()) thread_.join();
  close_socket(listen_fd_);
#endif
}

void RawServer::serve() {
  for (;;) {
    const Socket fd = accept_socket(listen_fd_);
    if (fd == 0) return;
    read_request(fd);
    script_(fd, gate_);
    close_socket(fd);
  }
}

// Bound but never listening: connections are refused while the port stays reserved.
ClosedPort::ClosedPort() { fd_ = bound_socket(port_); }

ClosedPort::~ClosedPort() { close_socket(fd_); }

std::string gzip(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // deflateBound covers the worst case, so a single deflate call with Z_FINISH can complete.
  // Adding 16 to the window bits selects the gzip wrapper.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

}  // namespace karvelo::test
