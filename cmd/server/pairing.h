// The pairing prints of --print-qr and --print-pairing.
#pragma once

#include <string>
#include <system_error>

#include "config/config.h"
#include "crypto/crypto.h"

namespace server {

// Prints the pairing QR code and its summary to standard output.
std::error_code printPairingQR(const crypto::KeyPair& keyPair, const config::Config& cfg);
// The same payload, checked by the same rules, printed as one line of JSON
// that a user pastes into "quillstar pair"; nothing is printed when the
// payload is refused. When the agent listens on one address only, the line
// also names it ("url"), since the machine's network address found for the
// QR code would not reach it.
std::error_code printPairingJSON(const crypto::KeyPair& keyPair, const config::Config& cfg);

// What a refused payload lacks, as a user can mend it: each missing
// setting and its variable; empty when none is missing.
std::string missingPairingSettings(const config::Config& cfg);

}  // namespace server
