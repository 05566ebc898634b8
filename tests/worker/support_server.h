#pragma once
// A scripted support server on 127.0.0.1 for the worker's tests: answers the redemption, the polls
// and the end-of-session notice as a test tells it, and records every request it received.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "loopback_server.h"

namespace karvelo::test {

using loopback::Received;

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class SupportServer {
 public:
  SupportServer();
  ~SupportServer();
  SupportServer(const SupportServer&) = delete;
  SupportServer& operator=(const SupportServer&) = delete;

  std::string url() const { return server_.url(); }
  int port() const { return server_.port(); }

  // What the next redemption and polls answer; defaults: a valid Resgate and an active session.
  void set_redeem(Reply reply);
  void set_poll(Reply reply);
  // Called when a request arrives, before it is answered (for checking what the worker had done by then).
  void on_request(std::function<void(const Received&)> hook);
  // Serves this file at /baixar/wireguard.msi.
  void set_package(std::string bytes);

  std::vector<Received> received() const { return server_.received(); }
  std::vector<std::string> paths() const { return server_.paths(); }
  void stop() { server_.stop(); }

  static std::string resgate_json(const std::string& token, std::uint64_t restante_seg,
                                  const std::string& permitidos = "10.66.0.1/32",
                                  const std::string& cliente = "PC-RECEPCAO");
  static std::string estado_json(bool ativa, std::uint64_t restante_seg);

 private:
  loopback::LoopbackServer server_;
  mutable std::mutex mutex_;
  Reply redeem_, poll_;
  std::optional<std::string> package_;
};

}  // namespace karvelo::test
