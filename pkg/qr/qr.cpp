// The pairing payload as a text QR code, its summary, and the --print-qr output.
#include "qr/qr.h"

#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <ostream>
#include <qrcodegen.hpp>
#include <vector>

#include "base/fsutil.h"
#include "network/local_ip.h"

namespace qr {

namespace {

constexpr int kQuietZone = 4;
constexpr std::string_view kLightCell = "\u2588\u2588";
constexpr std::string_view kDarkCell = "  ";

// RFC 3339 in the local zone at whole-second precision, "Z" for UTC.
std::string localRFC3339(std::int64_t unix) {
  std::time_t secs = static_cast<std::time_t>(unix);
  std::tm tm{};
  if (::localtime_r(&secs, &tm) == nullptr) return std::to_string(unix);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04ld-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900L, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  long a = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  return out + buf;
}

// The complete text PrintToWriter writes, or why there is none.
std::expected<std::string, std::error_code> pairingText(const PairingPayload& p, Time now) {
  auto json = EncodePayload(p, now);
  if (!json) return std::unexpected(json.error());
  auto code = RenderQR(*json);
  if (!code) return std::unexpected(code.error());
  return *code + "\n" + TerminalSummary(p);
}

}  // namespace

std::expected<std::string, std::error_code> RenderQR(std::string_view text) {
  try {
    using qrcodegen::QrCode;
    using qrcodegen::QrSegment;
    // The text-mode segmenter reads a C string; text with a NUL byte goes
    // whole in byte mode instead.
    std::vector<QrSegment> segs =
        text.find('\0') == std::string_view::npos
            ? QrSegment::makeSegments(std::string(text).c_str())
            : std::vector<QrSegment>{QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end()))};
    // Level M exactly: the encoder must not raise it even when it would fit.
    QrCode code = QrCode::encodeSegments(segs, QrCode::Ecc::MEDIUM, 1, 40, -1, false);
    const int size = code.getSize();
    const int side = size + 2 * kQuietZone;
    std::string out;
    out.reserve(static_cast<std::size_t>(side) * (static_cast<std::size_t>(side) * kLightCell.size() + 1));
    for (int y = -kQuietZone; y < size + kQuietZone; ++y) {
      for (int x = -kQuietZone; x < size + kQuietZone; ++x)
        out += code.getModule(x, y) ? kDarkCell : kLightCell;  // outside the code: light
      out += '\n';
    }
    return out;
  } catch (const std::exception&) {
    return std::unexpected(make_error_code(Errc::EncodeFailed));
  }
}

std::string TerminalSummary(const PairingPayload& p) {
  std::string s;
  s += "\nDevice ID: " + p.DeviceID;
  s += "\nRelay:     " + p.RelayURL;
  s += "\nLocal:     ws://" + p.LocalIP + ":" + p.Port;
  s += "\nExpires:   " + localRFC3339(p.PairingExpiresAt);
  s += "\n\n";
  return s;
}

std::error_code PrintToWriter(std::ostream& out, const PairingPayload& p, Time now) {
  auto text = pairingText(p, now);
  if (!text) return text.error();
  try {
    out.write(text->data(), static_cast<std::streamsize>(text->size()));
    out.flush();
  } catch (const std::exception&) {
    return std::make_error_code(std::errc::io_error);
  }
  if (!out) return std::make_error_code(std::errc::io_error);
  return {};
}

std::error_code PrintToTerminal(const PairingPayload& p) {
  auto text = pairingText(p, std::chrono::system_clock::now());
  if (!text) return text.error();
  return base::writeAll(STDOUT_FILENO, *text);
}

namespace {

std::expected<PairingPayload, std::error_code> payloadFor(const PairingConfig& cfg,
                                                          std::span<const std::uint8_t> publicKey,
                                                          Time now) {
  auto ip = network::GetLocalIP();
  if (!ip) return std::unexpected(ip.error());
  std::string hex;
  if (!publicKey.empty()) {
    hex.resize(publicKey.size() * 2 + 1);
    sodium_bin2hex(hex.data(), hex.size(), publicKey.data(), publicKey.size());
    hex.pop_back();  // the terminating NUL
  }
  return NewPairingPayload(cfg.DeviceID, cfg.RelayURL, *ip, cfg.Port, cfg.RelayClientToken, hex,
                           now);
}

}  // namespace

std::error_code PrintPairing(const PairingConfig& cfg, std::span<const std::uint8_t> publicKey) {
  auto p = payloadFor(cfg, publicKey, std::chrono::system_clock::now());
  if (!p) return p.error();
  return PrintToTerminal(*p);
}

std::error_code PrintPairing(std::ostream& out, const PairingConfig& cfg,
                             std::span<const std::uint8_t> publicKey, Time now) {
  auto p = payloadFor(cfg, publicKey, now);
  if (!p) return p.error();
  return PrintToWriter(out, *p, now);
}

}  // namespace qr
