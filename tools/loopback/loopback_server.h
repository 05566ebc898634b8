#pragma once
// An HTTP server on 127.0.0.1: binds a free port (or the one asked for), runs its loop until it is
// stopped, and records the requests: each one that reaches a route as it arrives, and every one,
// with its status, once its answer has gone out. What each route answers is the business of the
// server built on it (the tests' servers, the development server).
#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace karvelo::loopback {

struct Received {
  std::string method;
  std::string target;  // as on the request line: origin form, or absolute form through a proxy
  std::string path;
  std::string body;
  std::string content_type;
  httplib::Headers headers;
  int status = 0;  // the answer's, in the record of answers; 0 on arrival
};

class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  using Observer = std::function<void(const Received&)>;

  LoopbackServer();  // HTTP
  LoopbackServer(const std::string& cert_file, const std::string& key_file);  // HTTPS; throws when unusable
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Routes are added before the loop runs. A request that reaches one is recorded, and shown to the
  // observer, before its handler runs.
  void get(const std::string& pattern, Handler handler);
  void post(const std::string& pattern, Handler handler);
  // The server itself: its settings, and routes of its own that are not recorded.
  httplib::Server& http() { return *server_; }

  // Binds 127.0.0.1:`port`, or a free port for 0; false when that cannot be done.
  [[nodiscard]] bool bind(int port = 0);
  // Binds a free port and runs the loop on a thread of its own; returns once the loop accepts
  // connections. Throws when no port can be bound.
  void start();
  // Runs the loop on this thread until stop(), once bound; false when it could not run.
  bool run();
  // Ends the loop and waits for its thread. Handlers that wait must be let go first.
  void stop();

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT" (https for the TLS server)
  // The requests that reached a route, in the order they arrived.
  std::vector<Received> received() const;
  std::vector<std::string> paths() const;
  // Called on the server's thread for each of them, before its handler runs.
  void on_request(Observer observer);

  // Every request, routed or not, with its status, in the order the answers went out.
  std::vector<Received> answered() const;
  // Called on the server's thread for each of them, after its answer.
  void on_answered(Observer observer);

 private:
  Handler recorded(Handler handler);
  void record_answer(const httplib::Request& req, const httplib::Response& res);

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = -1;
  std::thread thread_;
  std::atomic<bool> loop_ended_{false};
  mutable std::mutex mutex_;
  std::vector<Received> received_;
  std::vector<Received> answered_;
  Observer observer_;
  Observer answer_observer_;
};

}  // namespace karvelo::loopback
