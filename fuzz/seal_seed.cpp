// Writes to standard output a sealed frame, as the client of fuzz_keys.h
// sends it to the agent, around the plaintext read from standard input:
//   fuzz_seal_seed [--no-key] < envelope.json > corpus/fuzz_sealed_frame/NAME
// With --no-key the frame leaves out client_pub, as frames after the first do.
#include <sodium.h>

#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "crypto/crypto.h"
#include "fuzz_keys.h"

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  bool withKey = !(argc > 1 && std::string_view(argv[1]) == "--no-key");
  std::string plain((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto sealed = crypto::EncryptToBase64(plain, fuzzkeys::agent().PublicKey,
                                        fuzzkeys::client().PrivateKey);
  if (!sealed) return 1;
  std::cout << "{\"encrypted\":true,";
  if (withKey)
    std::cout << "\"client_pub\":\"" << crypto::PublicKeyHex(fuzzkeys::client().PublicKey) << "\",";
  std::cout << "\"data\":\"" << *sealed << "\"}";
  return std::cout ? 0 : 1;
}
