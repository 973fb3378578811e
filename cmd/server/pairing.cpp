#include "server/pairing.h"

#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>

#include "base/fsutil.h"
#include "base/strings.h"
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

namespace {

// The address our client should use for an agent that listens on one
// address only ("ws://ADDRESS:PORT/ws"); empty when it listens on all.
std::string listenURL(const config::Config& cfg) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(cfg.ListenAddress, ec);
  if (cfg.ListenAddress.empty() || ec || addr.is_unspecified()) return {};
  std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return "ws://" + host + ":" + std::string(base::trimSpace(cfg.Port)) + "/ws";
}

}  // namespace

std::string missingPairingSettings(const config::Config& cfg) {
  std::string out;
  auto need = [&](const std::string& value, std::string_view what, std::string_view var) {
    if (!base::trimSpace(value).empty()) return;
    out += out.empty() ? "" : "; ";
    out += "no " + std::string(what) + ": set " + std::string(var);
  };
  need(cfg.DeviceID, "device id", "QUILLSTAR_DEVICE_ID");
  need(cfg.RelayClientToken, "relay client token", "QUILLSTAR_RELAY_CLIENT_TOKEN");
  if (!out.empty())
    out +=
        " (the agent's settings are in ~/.quillstar/config.env: "
        "set -a; . ~/.quillstar/config.env; set +a)";
  return out;
}

std::error_code printPairingJSON(const crypto::KeyPair& keyPair, const config::Config& cfg) {
  auto ip = network::GetLocalIP();
  if (!ip) return ip.error();
  auto now = std::chrono::system_clock::now();
  auto p = qr::NewPairingPayload(cfg.DeviceID, cfg.RelayURL, *ip, cfg.Port, cfg.RelayClientToken,
                                 crypto::PublicKeyHex(keyPair.PublicKey), now);
  if (auto ec = qr::ValidatePayload(p, now)) return ec;
  jsoncodec::Writer w;
  qr::WritePayloadJSON(w, p, listenURL(cfg));
  return base::writeAll(STDOUT_FILENO, w.Take() + "\n");
}

}  // namespace server
