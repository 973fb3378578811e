// The pairing print of --print-qr.
#include "qr/qr.h"
#include "server/server.h"

namespace server {

std::error_code printPairingQR(const crypto::KeyPair& keyPair, const config::Config& cfg) {
  return qr::PrintPairing({.DeviceID = cfg.DeviceID,
                           .RelayURL = cfg.RelayURL,
                           .Port = cfg.Port,
                           .RelayClientToken = cfg.RelayClientToken},
                          std::span<const std::uint8_t>(keyPair.PublicKey));
}

}  // namespace server
