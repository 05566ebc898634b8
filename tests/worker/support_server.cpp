/*
 * Plays a support server from canned answers. The route handlers copy the current redemption and
 * poll replies under one mutex, and the setters swap those replies under the same mutex, so a test
 * can change an answer while a session is running. The two JSON builders only format text, and
 * tests pass their result to the setters.
 */
#include "support_server.h"

namespace karvelo::test {

// The strings go in unescaped, so a caller can write JSON escapes in them, such as a \n for the
// client to decode.
std::string SupportServer::resgate_json(const std::string& token, std::uint64_t restante_seg,
                                        const std::string& permitidos, const std::string& cliente) {
  return "{\"token\": \"" + token + "\", \"cliente\": \"" + cliente +
         "\", \"endereco\": \"10.66.0.2/32\", "
         "\"servidor_chave\": \"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=\", "
         "\"endpoint\": \"127.0.0.1:51820\", \"permitidos\": \"" +
         permitidos + "\", \"restante_seg\": " + std::to_string(restante_seg) + "}";
}

std::string SupportServer::estado_json(bool ativa, std::uint64_t restante_seg) {
  return std::string("{\"ativa\": ") + (ativa ? "true" : "false") +
         ", \"restante_seg\": " + std::to_string(restante_seg) + "}";
}

SupportServer::SupportServer() {
  // The defaults are set before start(), so that no request can find an empty reply.
  redeem_ = {200, resgate_json("tok-1", 3600)};
  poll_ = {200, estado_json(true, 3600)};
  server_.post("/api/resgatar", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    res.status = redeem_.status;
    res.set_content(redeem_.body, redeem_.content_type);
  });
  server_.post("/api/sessao", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    res.status = poll_.status;
    res.set_content(poll_.body, poll_.content_type);
  });
  server_.post("/api/sessao/encerrar", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server_.get("/baixar/wireguard.msi", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    if (!package_) {
      res.status = 404;
      return;
    }
    res.set_content(*package_, "application/x-msi");
  });
  // Without it the answer's head and body wait on the client's delayed acknowledgement.
  server_.http().set_tcp_nodelay(true);
  server_.start();
}

// The handlers use the mutex and the replies, which are destroyed before server_ because they are
// declared after it, so the server has to stop here first.
SupportServer::~SupportServer() { stop(); }

void SupportServer::set_redeem(Reply reply) {
  std::lock_guard lock(mutex_);
  redeem_ = std::move(reply);
}

void SupportServer::set_poll(Reply reply) {
  std::lock_guard lock(mutex_);
  poll_ = std::move(reply);
}

void SupportServer::on_request(std::function<void(const Received&)> hook) { server_.on_request(std::move(hook)); }

void SupportServer::set_package(std::string bytes) {
  std::lock_guard lock(mutex_);
  package_ = std::move(bytes);
}

}  // namespace karvelo::test
