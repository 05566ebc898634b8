#include "support_server.h"

namespace karvelo::test {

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
  redeem_ = {200, resgate_json("tok-1", 3600)};
  poll_ = {200, estado_json(true, 3600)};
  server_.Post("/api/resgatar", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard lock(mutex_);
    res.status = redeem_.status;
    res.set_content(redeem_.body, redeem_.content_type);
  });
  server_.Post("/api/sessao", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard lock(mutex_);
    res.status = poll_.status;
    res.set_content(poll_.body, poll_.content_type);
  });
  server_.Post("/api/sessao/encerrar", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = 204;
  });
  server_.Get("/baixar/wireguard.msi", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard lock(mutex_);
    if (!package_) {
      res.status = 404;
      return;
    }
    res.set_content(*package_, "application/x-msi");
  });
  // Without it the answer's head and body wait on the client's delayed acknowledgement.
  server_.set_tcp_nodelay(true);
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

SupportServer::~SupportServer() { stop(); }

void SupportServer::stop() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void SupportServer::record(const httplib::Request& req) {
  Received r{req.method, req.path, req.body, req.get_header_value("Content-Type")};
  std::function<void(const Received&)> hook;
  {
    std::lock_guard lock(mutex_);
    received_.push_back(r);
    hook = hook_;
  }
  if (hook) hook(r);
}

void SupportServer::set_redeem(Reply reply) {
  std::lock_guard lock(mutex_);
  redeem_ = std::move(reply);
}

void SupportServer::set_poll(Reply reply) {
  std::lock_guard lock(mutex_);
  poll_ = std::move(reply);
}

void SupportServer::on_request(std::function<void(const Received&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

void SupportServer::set_package(std::string bytes) {
  std::lock_guard lock(mutex_);
  package_ = std::move(bytes);
}

std::vector<Received> SupportServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<std::string> SupportServer::paths() const {
  std::vector<std::string> out;
  for (const auto& r : received()) out.push_back(r.path);
  return out;
}

}  // namespace karvelo::test
