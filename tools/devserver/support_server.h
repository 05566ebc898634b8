#pragma once
// The development support server's state and answers: codes issued and accepted once, sessions with
// their remaining time, the installer package. The loopback server it is installed on records the
// requests.
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "loopback_server.h"

namespace karvelo::devserver {

struct Settings {
  std::uint64_t restante_seg = 900;          // what a redemption grants
  std::string cliente = "RECEPCAO-01";       // this computer's name as the server knows it
  std::string endereco = "10.66.0.2/32";
  std::string endpoint = "127.0.0.1:51820";
  std::string permitidos = "10.66.0.1/32";
  std::optional<std::string> msi_path = std::nullopt;  // served at /baixar/wireguard.msi
};

using Recorded = loopback::Received;

class SupportServer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SupportServer(Settings settings);

  // Routes of the API, the package and the admin requests.
  void install(loopback::LoopbackServer& server);

  // A fresh six-digit code, good for one redemption; `wanted` when given and not yet issued.
  std::string issue_code(const std::optional<std::string>& wanted = std::nullopt);
  // Ends every running session (or the one of `token`); how many were ended.
  int end_sessions(const std::optional<std::string>& token = std::nullopt);

  // The JSON line of one record: {"body": ..., "method": ..., "path": ..., "status": ...}.
  static std::string record_json(const Recorded& r);

 private:
  struct Session {
    Clock::time_point granted_at;
    std::uint64_t restante_seg;
    bool ended = false;
  };

  void redeem(const httplib::Request& req, httplib::Response& res);
  // The session the request's token names, or nothing after answering 404; the lock is held.
  Session* session_of(const httplib::Request& req, httplib::Response& res);
  void poll(const httplib::Request& req, httplib::Response& res);
  void end_by_client(const httplib::Request& req, httplib::Response& res);
  void serve_package(httplib::Response& res);
  std::uint64_t remaining(const Session& s) const;
  std::string random_hex(std::size_t bytes);
  std::string random_key();

  Settings settings_;
  mutable std::mutex mutex_;
  std::mt19937_64 random_;
  std::set<std::string> open_codes_;
  std::set<std::string> used_codes_;
  std::map<std::string, Session> sessions_;
};

}  // namespace karvelo::devserver
