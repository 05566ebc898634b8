#pragma once
// A fresh WireGuard (X25519) key pair per attempt; its secret is wiped when the pair's life ends.
#include <array>
#include <string>

#include "util/result.h"

namespace karvelo {

using Key = std::array<unsigned char, 32>;

struct KeyPair {
  Key secret{};      // as drawn, not clamped
  Key public_key{};  // X25519 of the clamped secret and the base point

  KeyPair() = default;
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  KeyPair(KeyPair&& other) noexcept;  // the source's secret is wiped
  KeyPair& operator=(KeyPair&& other) noexcept;
  ~KeyPair();
};

// A fresh pair, or the system's text when its random source fails: no key is ever made of what a
// failed request left in the buffer.
Result<KeyPair> make_key_pair();

// X25519 public key of a 32-byte secret (clamped on a copy, as RFC 7748 decodes scalars).
Key x25519_public_key(const Key& secret);

// Standard base64 with padding: 44 characters ending in one "=".
std::string key_base64(const Key& key);

// Overwrites the secret with zeros in a way the compiler may not remove.
void wipe_secret(KeyPair& pair);

}  // namespace karvelo
