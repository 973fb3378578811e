// The pairing payload a client scans to pair with this agent: its fields,
// its validation, its JSON form, and its printing as a text QR code with a
// short human-readable summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "jsoncodec/reader.h"
#include "jsoncodec/writer.h"

namespace qr {

enum class Errc {
  InvalidPayload = 1,  // "invalid pairing payload"
  Expired,             // "pairing payload expired"
  EncodeFailed,        // "pairing payload could not be encoded as a QR code"
};

const std::error_category& category() noexcept;
inline std::error_code make_error_code(Errc e) noexcept { return {static_cast<int>(e), category()}; }

using Time = std::chrono::system_clock::time_point;

// How long a printed pairing code stays valid.
inline constexpr std::chrono::seconds kPairingValidity = std::chrono::minutes(10);

// Serialised with the keys in declaration order; every key is always written.
struct PairingPayload {
  std::string DeviceID;          // "device_id"
  std::string RelayURL;          // "relay_url", scheme ws or wss
  std::string LocalIP;           // "local_ip", dotted-decimal IPv4
  std::string Port;              // "port", decimal digits as a string
  std::string RelayClientToken;  // "relay_client_token"
  std::string PublicKey;         // "public_key", 64 hex characters
  std::int64_t PairingExpiresAt = 0;  // "pairing_expires_at", Unix seconds
};

// Trims every string of surrounding white space; the expiry is now plus
// kPairingValidity in whole Unix seconds (fraction dropped).
PairingPayload NewPairingPayload(std::string_view deviceID, std::string_view relayURL,
                                 std::string_view localIP, std::string_view port,
                                 std::string_view relayClientToken, std::string_view publicKey,
                                 Time now);

// Errc::Expired when now (whole seconds) is at or after the expiry and the
// required fields are present; Errc::InvalidPayload for any other fault.
// Empty error code when the payload may be printed.
std::error_code ValidatePayload(const PairingPayload& p, Time now);

// Validates, then returns the compact JSON text.
std::expected<std::string, std::error_code> EncodePayload(const PairingPayload& p, Time now);

// The payload's JSON object exactly as EncodePayload writes it, without the
// checks: for a stored payload, which may have expired since.
// A non-empty url is written as one more member, "url": the address our
// own client is to use in place of local_ip and port (never in a QR code,
// whose readers know only the members above).
void WritePayloadJSON(jsoncodec::Writer& w, const PairingPayload& p, std::string_view url = {});
// Reads a payload object (unknown members ignored) into p, unchecked; false
// when the document is not an object or a member has the wrong type.
bool DecodePayload(const jsoncodec::Value& doc, PairingPayload& p);

// The QR code of text (level M, smallest version, quiet zone of 4 modules)
// as text rows: light modules are two U+2588 characters, dark modules two
// spaces, each row ends with a line feed. Errc::EncodeFailed when the text
// does not fit.
std::expected<std::string, std::error_code> RenderQR(std::string_view text);

// Writes the QR code of the payload's JSON, one more line feed, and
// TerminalSummary. Nothing is written when the payload is refused or cannot
// be encoded. A failed write gives std::errc::io_error.
std::error_code PrintToWriter(std::ostream& out, const PairingPayload& p, Time now);

// PrintToWriter onto standard output (descriptor 1) at the current time;
// a failed write gives the system's error.
std::error_code PrintToTerminal(const PairingPayload& p);

// "\nDevice ID: ...\nRelay:     ...\nLocal:     ws://IP:PORT\nExpires:   ...\n\n"
// with the expiry in the local time zone, RFC 3339 without fraction.
std::string TerminalSummary(const PairingPayload& p);

// True when text, trimmed, is exactly 64 hexadecimal characters (either case).
bool isValidPublicKey(std::string_view text);

// The configuration values a pairing code is built from.
struct PairingConfig {
  std::string_view DeviceID;
  std::string_view RelayURL;
  std::string_view Port;
  std::string_view RelayClientToken;
};

// Everything the --print-qr mode does: finds the local IPv4 address
// (network::GetLocalIP, its error returned as it is), encodes publicKey as
// lower-case hex (empty span: no key pair, which validation then refuses),
// builds the payload and prints it with PrintToTerminal.
std::error_code PrintPairing(const PairingConfig& cfg, std::span<const std::uint8_t> publicKey);
// The same onto out, at the given time (PrintToWriter).
std::error_code PrintPairing(std::ostream& out, const PairingConfig& cfg,
                             std::span<const std::uint8_t> publicKey, Time now);

}  // namespace qr

template <>
struct std::is_error_code_enum<qr::Errc> : std::true_type {};
