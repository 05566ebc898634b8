/*
 * Checks the text of a tunnel configuration line by line and collects the private key and the
 * peers' public keys from it. parse_tunnel_file tracks the current section and hands each value to
 * one of the small checkers above it, which look at form only and resolve or contact nothing. The
 * first problem ends the parse with a message, so a returned TunnelFile has passed all the checks.
 * Values such as addresses, endpoints and keepalives are validated but not kept. Tunnel names are
 * checked separately, since they aren't part of the text.
 */
#include "wg_config.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <string>

namespace karvelo::winhost {
namespace {

// Also drops a carriage return at the end, so files with CRLF line ends parse like those with LF.
// The result is a view into the caller's text and is valid only as long as that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// Accepts the base64 form of 32 bytes: 43 characters of 6 bits make 258 bits, 2 more than the 256
// needed, and one "=" pads the text to 44.
bool is_key(std::string_view k) {
  if (k.size() != 44 || k[43] != '=') return false;
  for (std::size_t i = 0; i < 43; ++i) {
    const char c = k[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return false;
  }
  // The last character before "=" carries 2 unused bits, which must be zero in a 32-byte key.
  return std::string_view("AEIMQUYcgkosw048").find(k[42]) != std::string_view::npos;
}

// Accepts digits only, so signs and blanks are refused. The limit of six digits is checked before
// std::stoul, which therefore can't overflow.
bool is_number(std::string_view s, unsigned long max) {
  if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return std::stoul(std::string(s)) <= max;
}

bool is_cidr(std::string_view entry) {
  entry = trim(entry);
  const auto slash = entry.find('/');
  const std::string addr(entry.substr(0, slash));
  unsigned char buf[16];
  const bool v4 = ::inet_pton(AF_INET, addr.c_str(), buf) == 1;
  const bool v6 = !v4 && ::inet_pton(AF_INET6, addr.c_str(), buf) == 1;
  if (!v4 && !v6) return false;
  return slash == std::string_view::npos || is_number(entry.substr(slash + 1), v4 ? 32 : 128);
}

// An empty entry between or after commas isn't an address, so it fails the list.
bool is_cidr_list(std::string_view list) {
  std::size_t start = 0;
  while (true) {
    const auto comma = list.find(',', start);
    if (!is_cidr(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)))
      return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

bool is_endpoint(std::string_view e) {
  // The last colon separates the port, so "[::1]:51820" splits into "[::1]" and "51820". A colon
  // at position 0 is refused, which keeps host non-empty for front() and back().
  const auto colon = e.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view host = e.substr(0, colon);
  if (host.front() == '[' && host.back() != ']') return false;
  // An IPv6 address needs brackets: in "::1:51820" the host part would be "::1", and where the
  // address ends would be unclear.
  if (host.front() != '[' && host.find(':') != std::string_view::npos) return false;
  const auto port = e.substr(colon + 1);
  return is_number(port, 65535) && port != "0";
}

}  // namespace

bool valid_tunnel_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '=' ||
          c == '+' || c == '.' || c == '-'))
      return false;
  return true;
}

Result<TunnelFile> parse_tunnel_file(std::string_view text) {
  TunnelFile file;
  enum { None, Interface, Peer } section = None;
  // peer_has_key starts as true because no peer is open yet; [Peer] clears it, and a PublicKey
  // line sets it again.
  bool has_interface = false, peer_has_key = true;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // After the last line pos goes one past the size, which ends the loop. A text that ends in a
    // newline gives one more, empty line, which is skipped.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    // A comment may follow a setting on the same line, so the cut comes before trimming and the
    // test for an empty line.
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim(line);
    if (line.empty()) continue;
    const std::string l = lower(line);
    if (l == "[interface]") {
      // A new section header closes the peer before it, so this is where that peer's missing key
      // shows.
      if (!peer_has_key) return Failure{"A peer is missing its public key"};
      section = Interface;
      has_interface = true;
      continue;
    }
    if (l == "[peer]") {
      if (!peer_has_key) return Failure{"A peer is missing its public key"};
      section = Peer;
      peer_has_key = false;
      continue;
    }
    const auto eq = line.find('=');
    // The split is at the first equals sign, so the "=" that ends a base64 key stays in the value.
    if (eq == std::string_view::npos) return Failure{"Config key is missing an equals separator: " + std::string(line)};
    const std::string key = lower(trim(line.substr(0, eq)));
    const std::string_view value = trim(line.substr(eq + 1));
    if (value.empty()) return Failure{"Key must have a value: " + std::string(trim(line.substr(0, eq)))};
    if (section == None) return Failure{"Line must occur in a section: " + std::string(line)};
    bool ok = true;
    if (section == Interface) {
      if (key == "privatekey") {
        ok = is_key(value);
        // Stored before ok is examined; a bad key still can't get out, because the check after the
        // branches returns a Failure instead of file.
        file.private_key = value;
      } else if (key == "address") {
        ok = is_cidr_list(value);
      } else if (key == "listenport") {
        ok = is_number(value, 65535);
      } else if (key == "mtu") {
        ok = is_number(value, 65535);
      } else if (key == "dns") {
      } else {
        return Failure{"Invalid key for [Interface] section: " + std::string(trim(line.substr(0, eq)))};
      }
    } else {
      if (key == "publickey") {
        ok = is_key(value);
        file.peer_keys.emplace_back(value);
        peer_has_key = true;
      } else if (key == "presharedkey") {
        ok = is_key(value);
      } else if (key == "endpoint") {
        ok = is_endpoint(value);
      } else if (key == "allowedips") {
        ok = is_cidr_list(value);
      } else if (key == "persistentkeepalive") {
        ok = value == "off" || is_number(value, 65535);
      } else {
        return Failure{"Invalid key for [Peer] section: " + std::string(trim(line.substr(0, eq)))};
      }
    }
    if (!ok) return Failure{"Invalid value for " + std::string(trim(line.substr(0, eq))) + ": " + std::string(value)};
  }
  // No header follows the last peer, so it needs this check of its own.
  if (!peer_has_key) return Failure{"A peer is missing its public key"};
  if (!has_interface || file.private_key.empty()) return Failure{"An interface must have a private key"};
  return file;
}

}  // namespace karvelo::winhost
