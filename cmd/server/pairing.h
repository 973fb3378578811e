// The pairing prints of --print-qr and --print-pairing.
#pragma once

#include <system_error>

#include "config/config.h"
#include "crypto/crypto.h"

namespace server {

// Prints the pairing QR code and its summary to standard output.
std::error_code printPairingQR(const crypto::KeyPair& keyPair, const config::Config& cfg);
std::error_code printPairingJSON(const crypto::KeyPair& keyPair, const config::Config& cfg);

}  // namespace server
