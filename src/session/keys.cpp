#include "session/keys.h"

#include <sodium.h>

#include <mutex>

#include "platform/system.h"

namespace karvelo {

namespace {

// The library asks for sodium_init() once before its first use (it picks the fastest code for this
// processor). Should it fail, the portable code it starts with still gives the same results.
void sodium_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) return;
  });
}

}  // namespace

KeyPair::KeyPair(KeyPair&& other) noexcept : secret(other.secret), public_key(other.public_key) {
  wipe_secret(other);
}

KeyPair& KeyPair::operator=(KeyPair&& other) noexcept {
  if (this != &other) {
    secret = other.secret;
    public_key = other.public_key;
    wipe_secret(other);
  }
  return *this;
}

KeyPair::~KeyPair() { wipe_secret(*this); }

Key x25519_public_key(const Key& secret) {
  sodium_ready();
  Key clamped = secret;
  clamped[0] &= 0xF8;
  clamped[31] = static_cast<unsigned char>((clamped[31] & 0x7F) | 0x40);
  Key out{};
  // Cannot fail for the base point; libsodium clamps its own copy as well.
  (void)crypto_scalarmult_base(out.data(), clamped.data());
  sodium_memzero(clamped.data(), clamped.size());
  return out;
}

Result<KeyPair> make_key_pair() {
  KeyPair pair;
  if (auto drawn = fill_random(pair.secret); !drawn) return drawn.failure();
  pair.public_key = x25519_public_key(pair.secret);
  return pair;
}

std::string key_base64(const Key& key) {
  sodium_ready();
  char buf[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(buf, sizeof buf, key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
  return std::string(buf);
}

void wipe_secret(KeyPair& pair) { sodium_memzero(pair.secret.data(), pair.secret.size()); }

}  // namespace karvelo
