// An end-to-end encrypted frame as the agent reads it: the frame's JSON shape
// ({"encrypted":true,"client_pub":HEX,"data":BASE64}), the client's key in
// hexadecimal, the base64 text and the box, then the envelope inside. The
// connection is taken to have pinned the seed corpus's client already, so a
// frame without client_pub is opened with that client's key.
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "crypto/crypto.h"
#include "fuzz_check.h"
#include "fuzz_keys.h"
#include "jsoncodec/reader.h"
#include "transport/wire.h"

namespace {

const crypto::BoxKey& pinnedBox() {
  static const crypto::BoxKey box =
      *crypto::BoxKey::Precompute(fuzzkeys::client().PublicKey, fuzzkeys::agent().PrivateKey);
  return box;
}

// The fast decoder takes whatever the constant-time one takes, with the
// same bytes, and what it gives encodes back to what it read. Only for ASCII
// text: libsodium 1.0.18's decoder reads every byte from 0x80 up as a base64
// digit (corpus: sodium_high_bytes.json), which the fast one rightly refuses.
void checkBase64(std::string_view text) {
  auto fast = crypto::PublicBase64Decode(text);
  auto strict = crypto::Base64Decode(text);
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
  if (strict && ascii) {
    FUZZ_CHECK(fast.has_value());
    FUZZ_CHECK(*fast == *strict);
  }
  if (fast) {
    auto again = crypto::PublicBase64Decode(crypto::PublicBase64Encode(*fast));
    FUZZ_CHECK(again && *again == *fast);
  }
}

void checkKeyHex(std::string_view text) {
  auto key = crypto::ParsePublicKeyHex(text);
  if (!key) return;
  std::string lower(base::trimSpace(text));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  FUZZ_CHECK(crypto::PublicKeyHex(*key) == lower);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return sodium_init() < 0 ? 1 : 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(bytes), size);

  // Any bytes sealed for the pinned client open to the same bytes.
  auto sealed = pinnedBox().SealBase64(frame);
  FUZZ_CHECK(sealed.has_value());
  auto opened = pinnedBox().OpenBase64(*sealed);
  FUZZ_CHECK(opened && *opened == frame);

  auto doc = jsoncodec::Parse(frame);
  if (!doc) return 0;
  bool encrypted = false;
  std::string clientPub, data;
  jsoncodec::Fields f;
  f.Add("encrypted", encrypted).Add("client_pub", clientPub).Add("data", data);
  if (!f.Decode(*doc) || !encrypted) return 0;  // a plaintext frame

  checkKeyHex(clientPub);
  checkBase64(data);
  checkBase64(base::trimSpace(data));

  crypto::Key peer = fuzzkeys::client().PublicKey;
  std::unique_ptr<crypto::BoxKey> own;
  const crypto::BoxKey* box = &pinnedBox();
  if (!base::trimSpace(clientPub).empty()) {
    auto parsed = crypto::ParsePublicKeyHex(clientPub);
    if (!parsed) return 0;
    peer = *parsed;
    if (peer != fuzzkeys::client().PublicKey) {
      auto made = crypto::BoxKey::Precompute(peer, fuzzkeys::agent().PrivateKey);
      if (!made) return 0;
      own = std::make_unique<crypto::BoxKey>(std::move(*made));
      box = own.get();
    }
  }
  auto plain = box->OpenBase64(data);
  // The precomputed key and the one-step call agree on every frame.
  auto direct = crypto::DecryptBase64(data, peer, fuzzkeys::agent().PrivateKey);
  FUZZ_CHECK(plain.has_value() == direct.has_value());
  if (!plain) return 0;
  FUZZ_CHECK(*plain == *direct);
  auto raw = crypto::PublicBase64Decode(base::trimSpace(data));
  FUZZ_CHECK(raw && raw->size() == plain->size() + crypto::kOverhead);

  // What the agent does next with the plaintext.
  if (auto inner = jsoncodec::Parse(*plain)) {
    transport::Message m;
    (void)transport::DecodeMessage(std::move(*inner), m);
  }
  return 0;
}
