/*
 * Checks the X25519 key functions against published vectors, libsodium and each other. Hex
 * constants become a Key through from_hex. Pairs from make_key_pair are checked for a matching
 * public half, an unclamped secret, and the wiping of that secret on destruction, on move and by
 * wipe_secret. The last test denies the random source inside a thread of its own, so that draws
 * elsewhere keep working.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "platform/system.h"
#include "session/keys.h"
#include "support/support.h"

namespace karvelo {
namespace {

// Needs at least 64 hex digits: with fewer, substr or stoi throws and the test fails. For
// "7707..." k[0] becomes 0x77 and k[1] 0x07.
Key from_hex(const std::string& h) {
  Key k{};
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<unsigned char>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  return k;
}

// RFC 7748, section 6.1.
const char* kAlicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const char* kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
const char* kBobPrivate = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
const char* kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";

TEST(Keys, Rfc7748VectorsAsPrintedAndWithClampingBitsAltered) {
  for (auto [priv, pub] : {std::pair{kAlicePrivate, kAlicePublic}, std::pair{kBobPrivate, kBobPublic}}) {
    Key secret = from_hex(priv);
    EXPECT_EQ(x25519_public_key(secret), from_hex(pub));
    // Clamping clears the three low bits and the top bit and sets the bit below it, so these flips
    // must not change the public key. In the first secret, byte 0 goes from 0x77 to 0x70 and both
    // clamp to 0x70; byte 31 goes from 0x2a to 0xea and both clamp to 0x6a.
    secret[0] ^= 0x07;   // the three low bits
    secret[31] ^= 0xC0;  // the two high bits
    EXPECT_EQ(x25519_public_key(secret), from_hex(pub));
  }
}

TEST(Keys, Base64Text) {
  EXPECT_EQ(key_base64(from_hex(kAlicePublic)), "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
  Key zero{};
  EXPECT_EQ(key_base64(zero), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
}

TEST(Keys, FreshPairsAreUnclampedAndDiffer) {
  const KeyPair a = make_key_pair().value();
  const KeyPair b = make_key_pair().value();
  EXPECT_NE(a.secret, b.secret);
  EXPECT_NE(a.public_key, b.public_key);
  for (const KeyPair* p : {&a, &b}) {
    const auto text = key_base64(p->public_key);
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(text.back(), '=');
    EXPECT_NE(text[42], '=');
    EXPECT_EQ(x25519_public_key(p->secret), p->public_key);
    // The secret is as drawn, so it matches the public key through libsodium's own clamping too.
    Key direct{};
    ASSERT_EQ(crypto_scalarmult_base(direct.data(), p->secret.data()), 0);
    EXPECT_EQ(direct, p->public_key);
  }
  // Among many draws, some secrets carry bits that clamping would change: nothing clamps them.
  bool unclamped = false;
  // A random secret looks clamped with a chance of 1/8 * 1/2 * 1/2 = 1/32, so a single draw could
  // mislead, but 64 in a row practically cannot.
  for (int i = 0; i < 64 && !unclamped; ++i) {
    const KeyPair p = make_key_pair().value();
    unclamped = (p.secret[0] & 0x07) != 0 || (p.secret[31] & 0x80) != 0 || (p.secret[31] & 0x40) == 0;
  }
  EXPECT_TRUE(unclamped);
}

TEST(Keys, SecretIsWipedWhenThePairEnds) {
  // The pair lives in a plain byte array, so that its bytes can be inspected after the explicit
  // destructor call and nothing destroys it twice. The secret's offset is taken while the pair
  // still exists.
  alignas(KeyPair) unsigned char storage[sizeof(KeyPair)];
  auto* pair = new (storage) KeyPair(make_key_pair().value());
  const Key before = pair->secret;
  ASSERT_NE(before, Key{});
  const auto* secret_bytes = pair->secret.data();
  const std::size_t offset = static_cast<std::size_t>(secret_bytes - storage);
  pair->~KeyPair();
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(storage[offset + i], 0) << i;
}

TEST(Keys, MovingWipesTheSource) {
  KeyPair a = make_key_pair().value();
  const Key secret = a.secret;
  KeyPair b = std::move(a);
  EXPECT_EQ(b.secret, secret);
  EXPECT_EQ(a.secret, Key{});  // NOLINT(bugprone-use-after-move): the wipe is what is tested
  KeyPair c;
  c = std::move(b);
  EXPECT_EQ(c.secret, secret);
  EXPECT_EQ(b.secret, Key{});  // NOLINT(bugprone-use-after-move)
  wipe_secret(c);
  EXPECT_EQ(c.secret, Key{});
}

TEST(Keys, AFailingRandomSourceGivesNoKey) {
  std::optional<Result<KeyPair>> drawn;
  std::optional<Result<void>> filled;
  Key buffer{};
  std::thread([&] {
    test::deny_random_source();
    filled.emplace(fill_random(buffer));
    drawn.emplace(make_key_pair());
  }).join();
  ASSERT_FALSE(filled->ok());
  EXPECT_EQ(filled->error(), os_error_text(ENOSYS));
  ASSERT_FALSE(drawn->ok());
  EXPECT_EQ(drawn->error(), os_error_text(ENOSYS));
  // Other threads draw as before.
  EXPECT_TRUE(make_key_pair().ok());
}

}  // namespace
}  // namespace karvelo
