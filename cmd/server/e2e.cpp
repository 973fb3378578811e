// End-to-end encryption on a connection: plaintext until the first frame that
// decrypts, then every frame in both directions sealed for the pinned key.
#include "audit/audit.h"
#include "base/strings.h"
#include "config/config.h"
#include "jsoncodec/reader.h"
#include "server/conn.h"

namespace server {

std::optional<crypto::Key> connState::encryptedPeer() const {
  std::shared_lock lock(e2eMu);
  if (!e2e || !server_->keyPair) return std::nullopt;
  return peerKey;
}

std::shared_ptr<const crypto::BoxKey> connState::encryptedPeerKey() const {
  std::shared_lock lock(e2eMu);
  if (!e2e || !server_->keyPair) return nullptr;
  return boxKey;
}

void connState::setEncryptedPeer(const crypto::Key& key, std::shared_ptr<const crypto::BoxKey> box) {
  std::unique_lock lock(e2eMu);
  peerKey = key;
  boxKey = std::move(box);
  e2e = true;
}

std::optional<crypto::Key> connState::resolvePeerKey(const std::string& clientPub) {
  std::shared_lock lock(e2eMu);
  if (!base::trimSpace(clientPub).empty()) {
    auto parsed = crypto::ParsePublicKeyHex(clientPub);
    if (!parsed) return std::nullopt;
    if (e2e && *parsed != peerKey) return std::nullopt;  // the pinned key never changes
    return *parsed;
  }
  if (e2e) return peerKey;
  return std::nullopt;
}

std::optional<std::string> connState::decryptIncoming(std::string_view frame,
                                                      std::optional<jsoncodec::Value>& parsed) {
  frameNonce_.clear();
  bool encrypted = false;
  std::string clientPub, data;
  if (!parsed) {
    if (auto doc = jsoncodec::Parse(frame)) parsed = std::move(*doc);
  }
  if (parsed) {
    jsoncodec::Fields f;
    f.Add("encrypted", encrypted).Add("client_pub", clientPub).Add("data", data);
    if (!f.Decode(*parsed)) encrypted = false;  // a plaintext frame: its document is the envelope
  }
  if (!encrypted) {
    if (encryptedPeer()) return std::nullopt;  // plaintext after the switch ends the connection
    // The parsed frame is the envelope; a frame that is not JSON leaves
    // nothing to parse and is dropped. No copy of the frame is made.
    return std::string();
  }
  if (!server_->keyPair) return std::nullopt;
  auto key = resolvePeerKey(clientPub);
  if (!key) return std::nullopt;
  // The box key is computed once, when the peer key is pinned.
  auto box = encryptedPeerKey();
  if (!box) {
    auto made = crypto::BoxKey::Precompute(*key, server_->keyPair->PrivateKey);
    if (!made) return std::nullopt;
    box = std::make_shared<const crypto::BoxKey>(std::move(*made));
  }
  auto sealed = crypto::PublicBase64Decode(base::trimSpace(data));
  if (!sealed) return std::nullopt;
  // Both directions share one box key: a frame the agent sealed itself,
  // sent back to it, would open like a request.
  if (box->SealedHere(*sealed)) return std::nullopt;
  auto plain = box->Open(*sealed);
  if (!plain) return std::nullopt;
  // A nonce is used once; a frame whose nonce came before is a copy. A
  // connection whose memory of nonces is full ends as well, and its client
  // reconnects with a fresh one.
  if (seenNonces_.Insert(*sealed) != crypto::NonceSet::Result::Fresh) return std::nullopt;
  // A frame accepted before on another connection is a copy too: a client
  // that keeps its key pair across connections would otherwise have a
  // recorded command run again on a connection that a withheld login
  // opened. A copy of a login is left to the login check, which refuses it
  // with an answer, as it does after a restart.
  if (!server_->seenFrames->Remember(*sealed) &&
      !server_->loginNonces->Contains(std::string_view(*sealed).substr(0, crypto::kNonceSize)))
    return std::nullopt;
  frameNonce_.assign(*sealed, 0, crypto::kNonceSize);
  setEncryptedPeer(*key, std::move(box));
  parsed.reset();
  return plain;
}

bool connState::loginNotReplayed(const Request& r) {
  if (frameNonce_.empty() || !server_->loginNonces->Contains(frameNonce_)) return true;
  auditLog(audit::type::AuthFailed, r.ReqID, audit::result::ReplayedLogin);
  writeError(r.ReqID, authError(Refusal::LoginReplayed));
  return false;
}

bool connState::rememberLogin(const Request& r) {
  // Checked and stored in one step: of two connections that replay a login
  // at the same moment, one wins. A store that cannot be written still
  // remembers the nonce until the agent restarts; the login goes on.
  if (frameNonce_.empty() || server_->loginNonces->Remember(frameNonce_).fresh) return true;
  auditLog(audit::type::AuthFailed, r.ReqID, audit::result::ReplayedLogin);
  writeError(r.ReqID, authError(Refusal::LoginReplayed));
  return false;
}

}  // namespace server
