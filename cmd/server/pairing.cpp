#include "server/pairing.h"

#include <unistd.h>

#include <chrono>

#include "base/fsutil.h"
#include "network/local_ip.h"
#include "qr/qr.h"

namespace server {

std::error_code printPairingQR(const crypto::KeyPair& keyPair, const config::Config& cfg) {
  return qr::PrintPairing({.DeviceID = cfg.DeviceID,
                           .RelayURL = cfg.RelayURL,
                           .Port = cfg.Port,
                           .RelayClientToken = cfg.RelayClientToken},
                          std::span<const std::uint8_t>(keyPair.PublicKey));
}

// The same payload as printPairingQR, checked by the same rules, printed as
// one line of JSON that a user can paste into "quillstar pair". Nothing is
// printed when the payload is refused.
std::error_code printPairingJSON(const crypto::KeyPair& keyPair, const config::Config& cfg) {
  auto ip = network::GetLocalIP();
  if (!ip) return ip.error();
  auto now = std::chrono::system_clock::now();
  auto p = qr::NewPairingPayload(cfg.DeviceID, cfg.RelayURL, *ip, cfg.Port, cfg.RelayClientToken,
                                 crypto::PublicKeyHex(keyPair.PublicKey), now);
  auto text = qr::EncodePayload(p, now);
  if (!text) return text.error();
  return base::writeAll(STDOUT_FILENO, *text + "\n");
}

}  // namespace server
