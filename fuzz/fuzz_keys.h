// The fixed key pairs of the sealed-frame target and of its seed writer: the
// agent's, and the one client whose sealed frames are in the seed corpus.
#pragma once

#include <sodium.h>

#include <cstdint>

#include "crypto/crypto.h"

namespace fuzzkeys {

// A key pair derived from a seed of 32 equal bytes: the same on every run,
// so that the seeds in the tree stay openable.
inline crypto::KeyPair fixedKeyPair(std::uint8_t tag) {
  unsigned char seed[crypto_box_SEEDBYTES];
  for (auto& b : seed) b = tag;
  crypto::KeyPair kp;
  crypto_box_seed_keypair(kp.PublicKey.data(), kp.PrivateKey.data(), seed);
  return kp;
}

inline const crypto::KeyPair& agent() {
  static const crypto::KeyPair kp = fixedKeyPair(1);
  return kp;
}
inline const crypto::KeyPair& client() {
  static const crypto::KeyPair kp = fixedKeyPair(2);
  return kp;
}

}  // namespace fuzzkeys
