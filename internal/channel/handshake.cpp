// The handshake's two payloads and the steps of each side.
#include <algorithm>

#include "channel/channel.h"
#include "jsoncodec/reader.h"
#include "jsoncodec/writer.h"

namespace channel {

namespace {

// Names a peer sends are short; a list longer than this is not a request
// of ours, and the agent need not look through it.
constexpr std::size_t kMaxListed = 16;

void writeList(jsoncodec::Writer& w, std::string_view key, const std::vector<std::string>& items) {
  w.Key(key).BeginArray();
  for (const auto& s : items) w.String(s);
  w.EndArray();
}

}  // namespace

std::string EncodeHello(const Hello& h) {
  jsoncodec::Writer w;
  w.BeginObject().Field("version", std::int64_t(h.version));
  writeList(w, "ciphers", h.ciphers);
  return w.EndObject().Take();
}

std::expected<Hello, std::error_code> DecodeHello(std::string_view payload) {
  Hello h;
  h.version = 0;
  jsoncodec::Fields f;
  f.Add("version", h.version).Add("ciphers", h.ciphers);
  if (!f.DecodeText(payload) || h.ciphers.size() > kMaxListed)
    return std::unexpected(Errc::BadHello);
  if (h.version != kVersion) return std::unexpected(Errc::UnsupportedVersion);
  return h;
}

std::string EncodeWelcome(const Welcome& w) {
  jsoncodec::Writer out;
  out.BeginObject()
      .Field("version", std::int64_t(w.version))
      .Field("cipher", w.cipher)
      .Field("key", crypto::PublicKeyHex(w.key));
  return out.EndObject().Take();
}

std::expected<Welcome, std::error_code> DecodeWelcome(std::string_view payload) {
  Welcome w;
  w.version = 0;
  std::string key;
  jsoncodec::Fields f;
  f.Add("version", w.version).Add("cipher", w.cipher).Add("key", key);
  if (!f.DecodeText(payload)) return std::unexpected(Errc::BadWelcome);
  if (w.version != kVersion) return std::unexpected(Errc::UnsupportedVersion);
  auto parsed = crypto::ParsePublicKeyHex(key);
  if (!parsed) return std::unexpected(Errc::BadWelcome);
  w.key = *parsed;
  return w;
}

std::string EncodeDescription(const Description& d) {
  jsoncodec::Writer out;
  out.BeginObject()
      .Field("agent_version", d.agentVersion)
      .Field("home", d.home)
      .Field("shell", d.shell);
  writeList(out, "capabilities", d.capabilities);
  return out.EndObject().Take();
}

std::expected<Description, std::error_code> DecodeDescription(std::string_view payload) {
  Description d;
  jsoncodec::Fields f;
  f.Add("agent_version", d.agentVersion)
      .Add("home", d.home)
      .Add("shell", d.shell)
      .Add("capabilities", d.capabilities);
  if (!f.DecodeText(payload)) return std::unexpected(Errc::BadDescription);
  return d;
}

std::expected<Accepted, std::error_code> Accept(std::string_view helloPayload,
                                                const crypto::Key& clientEphemeral,
                                                const crypto::Key& agentStatic) {
  auto hello = DecodeHello(helloPayload);
  if (!hello) return std::unexpected(hello.error());
  // The client's order decides among what this machine has.
  std::optional<Cipher> chosen;
  const auto ours = SupportedCiphers();
  for (const auto& name : hello->ciphers) {
    auto c = ParseCipher(name);
    if (c && std::find(ours.begin(), ours.end(), *c) != ours.end()) {
      chosen = c;
      break;
    }
  }
  if (!chosen) return std::unexpected(Errc::NoCommonCipher);
  Ephemeral own = Ephemeral::Generate();
  Transcript t{clientEphemeral, own.Public(), agentStatic, *chosen};
  auto keys = Keys::Derive(Role::Agent, own, t);
  if (!keys) return std::unexpected(keys.error());
  Welcome w;
  w.cipher = std::string(CipherName(*chosen));
  w.key = t.agentEphemeral;
  return Accepted{std::move(w), std::move(*keys)};
}

Initiator::Initiator(Ephemeral own) : own_(std::move(own)), offered_(SupportedCiphers()) {}

std::string Initiator::HelloPayload() const {
  Hello h;
  for (auto c : offered_) h.ciphers.emplace_back(CipherName(c));
  return EncodeHello(h);
}

std::expected<std::pair<Welcome, Keys>, std::error_code> Initiator::Finish(
    std::string_view welcomePayload, const crypto::Key& agentStatic) {
  auto w = DecodeWelcome(welcomePayload);
  if (!w) return std::unexpected(w.error());
  auto cipher = ParseCipher(w->cipher);
  if (!cipher || std::find(offered_.begin(), offered_.end(), *cipher) == offered_.end())
    return std::unexpected(Errc::NoCommonCipher);
  Transcript t{own_.Public(), w->key, agentStatic, *cipher};
  auto keys = Keys::Derive(Role::Client, own_, t);
  if (!keys) return std::unexpected(keys.error());
  return std::pair<Welcome, Keys>(std::move(*w), std::move(*keys));
}

}  // namespace channel
