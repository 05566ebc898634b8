#pragma once
// Real servers on 127.0.0.1 inside the test process: an HTTP(S) server that records what it
// receives, a raw TCP server that answers with scripted bytes, and a port that refuses connections.
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"
#include "support/support.h"

namespace karvelo::test {

// No proxy variable of the machine reaches the test: each test sets the ones it means.
class NoProxyEnv {
 public:
  NoProxyEnv();

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// Holds server threads until the test lets them go (at the latest when the server ends).
class Gate {
 public:
  void wait();
  void open();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

using loopback::Received;

class TestServer {
 public:
  using Handler = loopback::LoopbackServer::Handler;

  TestServer();                                                  // HTTP
  TestServer(const std::string& cert_file, const std::string& key_file);  // HTTPS

  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Handlers are added before start(); every request that reaches one is recorded first.
  void post(const std::string& pattern, Handler handler);
  void get(const std::string& pattern, Handler handler);
  void start();

  int port() const { return server_.port(); }
  std::string url() const { return server_.url(); }  // "http://127.0.0.1:PORT" (https for the TLS server)
  std::vector<Received> received() const { return server_.received(); }
  Gate& gate() { return gate_; }

 private:
  loopback::LoopbackServer server_;
  Gate gate_;
};

// A connected socket as the system names it.
#ifdef _WIN32
using Socket = std::uintptr_t;
#else
using Socket = int;
#endif

// Accepts connections on 127.0.0.1 one after the other; for each it reads the request's head and
// its Content-Length body, then hands the socket to `script`, which writes the answer.
class RawServer {
 public:
  using Script = std::function<void(Socket fd, Gate& gate)>;
  explicit RawServer(Script script);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve();

  Script script_;
  Socket listen_fd_ = 0;
  int port_ = -1;
  Gate gate_;
  std::thread thread_;
};

void write_all(Socket fd, const std::string& bytes);

// A port on 127.0.0.1 that is bound but not listening: connections to it are refused.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  Socket fd_ = 0;
  int port_ = -1;
};

// The gzip form of `data`.
std::string gzip(const std::string& data);

}  // namespace karvelo::test
