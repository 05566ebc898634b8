/*
 * Wraps an httplib server with two records, one of requests on arrival and one of requests once
 * answered. A route handler passes through recorded(), which stores the request and calls the
 * observer before the handler; httplib's logger later leads to record_answer(), which stores it
 * again with its status. One mutex guards both lists and both observers, since httplib runs
 * handlers on worker threads. Routes come first, then either start(), which binds and runs the
 * loop on its own thread, or bind() followed by run() on the caller's.
 */
#include "loopback_server.h"

#include <chrono>
#include <stdexcept>

namespace karvelo::loopback {

namespace {

Received received_of(const httplib::Request& req) {
  return Received{req.method, req.target, req.path, req.body, req.get_header_value("Content-Type"), req.headers};
}

}  // namespace

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {
  server_->set_logger([this](const httplib::Request& req, const httplib::Response& res) { record_answer(req, res); });
}

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
LoopbackServer::LoopbackServer(const std::string& cert_file, const std::string& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())), tls_(true) {
  // httplib reports an unusable certificate or key through is_valid() and not by throwing, so it
  // is tested before anything uses the server.
  if (!server_->is_valid()) throw std::runtime_error("the TLS server could not load its certificate");
  server_->set_logger([this](const httplib::Request& req, const httplib::Response& res) { record_answer(req, res); });
}
#else
// The Windows build has no TLS library for a server: its HTTPS tests talk to one beside them.
LoopbackServer::LoopbackServer(const std::string&, const std::string&) {
  throw std::runtime_error("no TLS server in this build");
}
#endif

LoopbackServer::~LoopbackServer() { stop(); }

LoopbackServer::Handler LoopbackServer::recorded(Handler handler) {
  return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    const Received r = received_of(req);
    Observer observer;
    {
      std::lock_guard lock(mutex_);
      received_.push_back(r);
      // The observer is copied under the lock and called after its release, so it may call
      // received() or paths() itself; the mutex is not recursive and would deadlock otherwise.
      observer = observer_;
    }
    if (observer) observer(r);
    handler(req, res);
  };
}

void LoopbackServer::record_answer(const httplib::Request& req, const httplib::Response& res) {
  Received r = received_of(req);
  r.status = res.status;
  Observer observer;
  {
    std::lock_guard lock(mutex_);
    answered_.push_back(r);
    observer = answer_observer_;
  }
  if (observer) observer(r);
}

void LoopbackServer::get(const std::string& pattern, Handler handler) {
  server_->Get(pattern, recorded(std::move(handler)));
}

void LoopbackServer::post(const std::string& pattern, Handler handler) {
  server_->Post(pattern, recorded(std::move(handler)));
}

bool LoopbackServer::bind(int port) {
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    // bind_to_port only says whether it worked, so the port asked for is kept; -1 marks a failure
    // here.
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  return port_ > 0;
}

void LoopbackServer::start() {
  if (!bind()) throw std::runtime_error("the server could not bind to 127.0.0.1");
  // The socket listens from here on; connections wait in its queue until the loop accepts them.
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    // Set however the loop ends, so that start() stops waiting even when the loop fails before
    // is_running() is ever seen true.
    loop_ended_ = true;
  });
  // stop() only ends a loop that already runs; one stopped before it starts would run forever.
  while (!server_->is_running() && !loop_ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool LoopbackServer::run() { return server_->listen_after_bind(); }

void LoopbackServer::stop() {
  server_->stop();
  // Not joinable when start() was never called or an earlier stop() has joined, which lets the
  // destructor follow an explicit stop().
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<Received> LoopbackServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<std::string> LoopbackServer::paths() const {
  std::vector<std::string> out;
  for (const auto& r : received()) out.push_back(r.path);
  return out;
}

void LoopbackServer::on_request(Observer observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<Received> LoopbackServer::answered() const {
  std::lock_guard lock(mutex_);
  return answered_;
}

void LoopbackServer::on_answered(Observer observer) {
  std::lock_guard lock(mutex_);
  answer_observer_ = std::move(observer);
}

}  // namespace karvelo::loopback
