// The pairing payload as a scanned code carries it: JSON read into the
// payload's fields, validated at a fixed time, and for a valid one its JSON,
// QR code and summary.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "jsoncodec/reader.h"
#include "qr/qr.h"

namespace {

// 2026-01-01T00:00:00Z: an expiry in the seeds later than this is valid.
const qr::Time kNow = qr::Time(std::chrono::seconds(1767225600));


bool samePayload(const qr::PairingPayload& a, const qr::PairingPayload& b) {
  return a.DeviceID == b.DeviceID && a.RelayURL == b.RelayURL && a.LocalIP == b.LocalIP &&
         a.Port == b.Port && a.RelayClientToken == b.RelayClientToken &&
         a.PublicKey == b.PublicKey && a.PairingExpiresAt == b.PairingExpiresAt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  auto doc = jsoncodec::Parse(std::string_view(reinterpret_cast<const char*>(bytes), size));
  if (!doc) return 0;
  qr::PairingPayload p;
  if (!qr::DecodePayload(*doc, p)) return 0;

  std::error_code ec = qr::ValidatePayload(p, kNow);
  auto json = qr::EncodePayload(p, kNow);
  FUZZ_CHECK(json.has_value() == !ec);
  if (ec) {
    FUZZ_CHECK(ec == qr::Errc::InvalidPayload || ec == qr::Errc::Expired);
    FUZZ_CHECK(json.error() == ec);
    return 0;
  }
  // A payload that passed is still valid one second before it expires, and
  // expired at its expiry (where the clock reaches that far).
  constexpr auto clockEnd = std::chrono::duration_cast<std::chrono::seconds>(qr::Time::duration::max());
  if (p.PairingExpiresAt < clockEnd.count()) {
    FUZZ_CHECK(!qr::ValidatePayload(p, qr::Time(std::chrono::seconds(p.PairingExpiresAt - 1))));
    FUZZ_CHECK(qr::ValidatePayload(p, qr::Time(std::chrono::seconds(p.PairingExpiresAt))) ==
               qr::Errc::Expired);
  }

  // The code's text reads back as the same payload.
  auto again = jsoncodec::Parse(*json);
  FUZZ_CHECK(again.has_value());
  qr::PairingPayload back;
  FUZZ_CHECK(qr::DecodePayload(*again, back));
  FUZZ_CHECK(samePayload(p, back));

  auto code = qr::RenderQR(*json);
  if (!code) {
    FUZZ_CHECK(code.error() == qr::Errc::EncodeFailed);
  } else {
    // A square: as many rows as cells in each row, every cell light or dark.
    constexpr std::string_view light = "\u2588\u2588", dark = "  ";
    std::vector<std::size_t> cellsPerRow;
    std::string_view rest = *code;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      FUZZ_CHECK(nl != std::string_view::npos);
      std::string_view row = rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
      std::size_t cells = 0;
      for (; !row.empty(); ++cells) {
        std::string_view cell = row.starts_with(light) ? light : dark;
        FUZZ_CHECK(row.starts_with(cell));
        row.remove_prefix(cell.size());
      }
      cellsPerRow.push_back(cells);
    }
    for (std::size_t cells : cellsPerRow) FUZZ_CHECK(cells == cellsPerRow.size());
  }
  FUZZ_CHECK(qr::TerminalSummary(p).find("ws://" + p.LocalIP + ":" + p.Port) != std::string::npos);
  return 0;
}
