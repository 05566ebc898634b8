/*
 * Plays the support side over HTTP with everything held in memory: one-time codes are exchanged
 * for sessions, which clients then poll or end by token. A code starts in open_codes_, moves to
 * used_codes_ when redeemed, and yields a random token that keys sessions_. Time left is computed
 * on demand from the grant time, so no timer runs and expired sessions stay in the map. Codes,
 * sessions and the random generator are shared between the HTTP handlers and the console commands,
 * so public entry points and handlers take mutex_, and the private helpers rely on it being held.
 */
#include "support_server.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <limits>

namespace karvelo::devserver {

namespace {

using nlohmann::json;

const char* const REFUSED = "Código inválido ou já utilizado.";

void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(2), "application/json; charset=utf-8");
}

// The text member `key` of a JSON object body, if the body is one and has it.
std::optional<std::string> text_member(const std::string& body, const char* key) {
  // With exceptions switched off, malformed JSON gives a discarded value, which fails is_object()
  // and ends up as nullopt like a missing member.
  const json doc = json::parse(body, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Packs three bytes into 24 bits and emits four 6-bit characters, with '=' where input ran out.
// The single byte 0x4D gives indexes 19 and 16, hence "TQ==".
std::string base64(const unsigned char* data, std::size_t n) {
  static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    const unsigned v = (unsigned{data[i]} << 16) | ((i + 1 < n ? unsigned{data[i + 1]} : 0u) << 8) |
                       (i + 2 < n ? unsigned{data[i + 2]} : 0u);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < n ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? alphabet[v & 63] : '=';
  }
  return out;
}

}  // namespace

SupportServer::SupportServer(Settings settings) : settings_(std::move(settings)), random_(std::random_device{}()) {}

// The handlers capture this, so the object must outlive the server's run; main declares it before
// the server for that order of destruction.
void SupportServer::install(loopback::LoopbackServer& loopback) {
  httplib::Server& server = loopback.http();
  server.Post("/api/resgatar", [this](const httplib::Request& req, httplib::Response& res) { redeem(req, res); });
  server.Post("/api/sessao", [this](const httplib::Request& req, httplib::Response& res) { poll(req, res); });
  server.Post("/api/sessao/encerrar",
              [this](const httplib::Request& req, httplib::Response& res) { end_by_client(req, res); });
  server.Get("/baixar/wireguard.msi", [this](const httplib::Request&, httplib::Response& res) { serve_package(res); });
  server.Post("/admin/encerrar", [this](const httplib::Request& req, httplib::Response& res) {
    // A body without a string token gives nullopt, which ends every session.
    const int n = end_sessions(text_member(req.body, "token"));
    answer(res, 200, json{{"encerradas", n}});
  });
  server.Post("/admin/codigo", [this](const httplib::Request& req, httplib::Response& res) {
    answer(res, 200, json{{"codigo", issue_code(text_member(req.body, "codigo"))}});
  });
}

// A requested code is returned as given, but one already redeemed is not reopened. Otherwise
// numbers are drawn until one is neither open nor used, zero-padded so that 42 becomes "000042".
std::string SupportServer::issue_code(const std::optional<std::string>& wanted) {
  std::lock_guard lock(mutex_);
  if (wanted) {
    if (!used_codes_.contains(*wanted)) open_codes_.insert(*wanted);
    return *wanted;
  }
  std::uniform_int_distribution<int> digits(0, 999999);
  for (;;) {
    char code[8];
    std::snprintf(code, sizeof code, "%06d", digits(random_));
    if (!open_codes_.contains(code) && !used_codes_.contains(code)) {
      open_codes_.insert(code);
      return code;
    }
  }
}

int SupportServer::end_sessions(const std::optional<std::string>& token) {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (auto& [t, s] : sessions_) {
    if (token && t != *token) continue;
    // Counts only sessions that were still running; expired or already ended ones are marked but
    // not counted.
    if (!s.ended && remaining(s) > 0) ++n;
    s.ended = true;
  }
  return n;
}

std::string SupportServer::record_json(const Recorded& r) {
  // Bodies are the client's bytes; invalid UTF-8 is replaced rather than refused.
  return json{{"method", r.method}, {"path", r.path}, {"body", r.body}, {"status", r.status}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
}

// A missing member, an unknown code and a used code all get the same 400. The check and the move
// to used_codes_ happen under one lock, so two simultaneous requests cannot both redeem a code.
void SupportServer::redeem(const httplib::Request& req, httplib::Response& res) {
  const auto code = text_member(req.body, "codigo");
  const auto key = text_member(req.body, "chave_publica");
  std::lock_guard lock(mutex_);
  if (!code || !key || !open_codes_.contains(*code)) {
    answer(res, 400, json{{"erro", REFUSED}});
    return;
  }
  open_codes_.erase(*code);
  used_codes_.insert(*code);
  const std::string token = random_hex(16);
  sessions_[token] = Session{Clock::now(), settings_.restante_seg};
  answer(res, 200,
         json{{"token", token},
              {"cliente", settings_.cliente},
              {"endereco", settings_.endereco},
              {"servidor_chave", random_key()},
              {"endpoint", settings_.endpoint},
              {"permitidos", settings_.permitidos},
              {"restante_seg", settings_.restante_seg}});
}

// Writes the 404 itself when it returns nullptr, so callers just return. Call it with mutex_ held
// and keep the lock while using the pointer.
SupportServer::Session* SupportServer::session_of(const httplib::Request& req, httplib::Response& res) {
  const auto token = text_member(req.body, "token");
  const auto it = token ? sessions_.find(*token) : sessions_.end();
  if (it == sessions_.end()) {
    answer(res, 404, json{{"erro", "Sessão desconhecida."}});
    return nullptr;
  }
  return &it->second;
}

void SupportServer::poll(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  Session* session = session_of(req, res);
  if (session == nullptr) return;
  // An ended or expired session still answers 200, with ativa false and zero seconds; 404 is kept
  // for unknown tokens.
  const std::uint64_t left = session->ended ? 0 : remaining(*session);
  answer(res, 200, json{{"ativa", left > 0}, {"restante_seg", left}});
}

void SupportServer::end_by_client(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  Session* session = session_of(req, res);
  if (session == nullptr) return;
  session->ended = true;
  answer(res, 200, json::object());
}

// Reads the file afresh on each request, so a replaced package is served without a restart. An
// unset path and an unopenable file both give 404.
void SupportServer::serve_package(httplib::Response& res) {
  std::string bytes;
  bool found = false;
  if (settings_.msi_path) {
    std::ifstream in(*settings_.msi_path, std::ios::binary);
    if (in) {
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      found = true;
    }
  }
  if (!found) {
    res.status = 404;
    res.set_content("no installer package here\n", "text/plain");
    return;
  }
  res.status = 200;
  res.set_content(std::move(bytes), "application/x-msi");
}

std::uint64_t SupportServer::remaining(const Session& s) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - s.granted_at).count();
  // Clamped before the cast, since a negative value would wrap to a huge unsigned one.
  const auto used = static_cast<std::uint64_t>(std::max<long long>(elapsed, 0));
  // Comparing first keeps the unsigned subtraction from wrapping: 600 granted and 45 used leaves
  // 555, while 700 used leaves 0.
  return used >= s.restante_seg ? 0 : s.restante_seg - used;
}

std::string SupportServer::random_hex(std::size_t bytes) {
  static const char* const hex = "0123456789abcdef";
  std::string out;
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t i = 0; i < bytes; ++i) {
    const int b = byte(random_);
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Encodes 32 random bytes as 44 base64 characters ending in one '='. Like random_hex, it advances
// random_, so mutex_ must be held.
std::string SupportServer::random_key() {
  unsigned char key[32];
  std::uniform_int_distribution<int> byte(0, 255);
  for (unsigned char& b : key) b = static_cast<unsigned char>(byte(random_));
  return base64(key, sizeof key);
}

}  // namespace karvelo::devserver
