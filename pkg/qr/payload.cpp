// The pairing payload itself: its checks and its JSON form. Kept apart
// from the QR rendering so that a program which only reads payloads (the
// client) does not need the QR encoder's library.
#include <arpa/inet.h>
#include <sodium.h>

#include <charconv>
#include <cstring>

#include "base/strings.h"
#include "jsoncodec/writer.h"
#include "qr/qr.h"

namespace qr {

namespace {

class errorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "qr"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::InvalidPayload:
        return "invalid pairing payload";
      case Errc::Expired:
        return "pairing payload expired";
      case Errc::EncodeFailed:
        return "pairing payload could not be encoded as a QR code";
    }
    return "unknown qr error";
  }
};

std::int64_t unixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// An IPv4 address in plain or IPv4-mapped IPv6 form, not loopback and not
// the unspecified address: the client has to reach the agent there.
bool usableLocalIP(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) != 1) {
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1 || !IN6_IS_ADDR_V4MAPPED(&v6)) return false;
    std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
  }
  std::uint32_t host = ntohl(v4.s_addr);
  return (host >> 24) != 127 && host != 0;
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// An absolute ws:// or wss:// URL (scheme in any letter case) with a
// non-empty host, optional user information and port, and any path.
bool validRelayURL(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    if (!isSchemeChar(c)) return false;
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (scheme != "ws" && scheme != "wss") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;  // no authority, so no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) return false;
  } else {
    if (std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    for (char c : host)
      if (!isHostChar(c)) return false;
  }
  return !host.empty() && allDigits(port);
}

bool validPort(std::string_view port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || !allDigits(port) || ec != std::errc() || end != port.data() + port.size())
    return false;
  return value >= 1 && value <= 65535;
}

}  // namespace

const std::error_category& category() noexcept {
  static const errorCategory c;
  return c;
}

PairingPayload NewPairingPayload(std::string_view deviceID, std::string_view relayURL,
                                 std::string_view localIP, std::string_view port,
                                 std::string_view relayClientToken, std::string_view publicKey,
                                 Time now) {
  PairingPayload p;
  p.DeviceID = base::trimSpace(deviceID);
  p.RelayURL = base::trimSpace(relayURL);
  p.LocalIP = base::trimSpace(localIP);
  p.Port = base::trimSpace(port);
  p.RelayClientToken = base::trimSpace(relayClientToken);
  p.PublicKey = base::trimSpace(publicKey);
  p.PairingExpiresAt = unixSeconds(now + kPairingValidity);
  return p;
}

bool isValidPublicKey(std::string_view text) {
  std::string_view hex = base::trimSpace(text);
  if (hex.size() != 64) return false;
  unsigned char bin[32];
  std::size_t len = 0;
  return sodium_hex2bin(bin, sizeof bin, hex.data(), hex.size(), nullptr, &len, nullptr) == 0 &&
         len == sizeof bin;
}

std::error_code ValidatePayload(const PairingPayload& p, Time now) {
  if (base::trimSpace(p.DeviceID).empty() || base::trimSpace(p.RelayClientToken).empty() ||
      !isValidPublicKey(p.PublicKey) || base::trimSpace(p.Port).empty() || p.PairingExpiresAt <= 0)
    return Errc::InvalidPayload;
  if (unixSeconds(now) >= p.PairingExpiresAt) return Errc::Expired;
  if (!usableLocalIP(p.LocalIP)) return Errc::InvalidPayload;
  if (!validRelayURL(p.RelayURL)) return Errc::InvalidPayload;
  if (!validPort(p.Port)) return Errc::InvalidPayload;
  return {};
}

std::expected<std::string, std::error_code> EncodePayload(const PairingPayload& p, Time now) {
  if (auto ec = ValidatePayload(p, now)) return std::unexpected(ec);
  jsoncodec::Writer w;
  WritePayloadJSON(w, p);
  return w.Take();
}

void WritePayloadJSON(jsoncodec::Writer& w, const PairingPayload& p, std::string_view url) {
  w.BeginObject()
      .Field("device_id", p.DeviceID)
      .Field("relay_url", p.RelayURL)
      .Field("local_ip", p.LocalIP)
      .Field("port", p.Port)
      .Field("relay_client_token", p.RelayClientToken)
      .Field("public_key", p.PublicKey)
      .Field("pairing_expires_at", p.PairingExpiresAt)
      .FieldOmitEmpty("url", url)
      .EndObject();
}

bool DecodePayload(const jsoncodec::Value& doc, PairingPayload& p) {
  jsoncodec::Fields f;
  f.Add("device_id", p.DeviceID)
      .Add("relay_url", p.RelayURL)
      .Add("local_ip", p.LocalIP)
      .Add("port", p.Port)
      .Add("relay_client_token", p.RelayClientToken)
      .Add("public_key", p.PublicKey)
      .Add("pairing_expires_at", p.PairingExpiresAt);
  return f.Decode(doc);
}

}  // namespace qr
