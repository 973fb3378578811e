// End-to-end encryption on a connection: plaintext until the first frame that
// decrypts, then every frame in both directions sealed for the pinned key.
#include <boost/json/serialize.hpp>
#include <utility>

#include "audit/audit.h"
#include "base/fsutil.h"
#include "base/strings.h"
#include "config/config.h"
#include "jsoncodec/reader.h"
#include "server/conn.h"
#include "transport/protocol.h"
#include "transport/wire.h"
#include "version/version.h"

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

// What the channel offers beyond records of messages.
static const std::vector<std::string> kChannelCapabilities = {
    std::string(channel::capability::kRun),       std::string(channel::capability::kFiles),
    std::string(channel::capability::kPtyExit),   std::string(channel::capability::kClientEnv),
    std::string(channel::capability::kHome),      std::string(channel::capability::kHistoryInOrder),
    std::string(channel::capability::kShellLine),
};

void connState::handleChannel(const Request& r) {
  // Once, and only in a box: the box of the reply is what shows the client
  // that the holder of the agent's long-term key answered, and the box's
  // client key is the client's fresh key for this connection.
  auto clientKey = encryptedPeer();
  if (!server_->offerChannel || channelIn_ || frameNonce_.empty() || !clientKey ||
      !server_->keyPair) {
    writeError(r.ReqID, sessionError(Refusal::NotAuthenticated));
    return;
  }
  std::string hello = r.Payload ? boost::json::serialize(*r.Payload) : std::string();
  auto accepted = channel::Accept(hello, *clientKey, server_->keyPair->PublicKey);
  if (!accepted) {
    writeError(r.ReqID, sessionError(Refusal::InvalidPayload));
    return;
  }
  channel::Welcome& w = accepted->welcome;
  w.agentVersion = version::Project();
  w.home = base::homeDir();
  w.shell = config::defaultShell();
  w.capabilities = kChannelCapabilities;
  writeMessage(transport::kOK, "", r.ReqID, channel::EncodeWelcome(w));
  // From here on every message in both directions is a record. The reply
  // above is queued already, in its box.
  channelIn_.emplace(std::move(accepted->keys.receive));
  channelJoin_.emplace(server_->limits.UnauthMessageMax);
  {
    std::scoped_lock lock(outMu);
    channelOut_ = std::make_unique<channel::Sealer>(std::move(accepted->keys.send));
  }
  channelOn_.store(true, std::memory_order_release);
}

std::optional<std::vector<connState::inEvent>> connState::openRecord(std::string_view record,
                                                                     bool charged) {
  auto plain = channelIn_->Open(record);
  if (!plain) return std::nullopt;
  std::vector<channel::Event> items;
  if (channelJoin_->Feed(*plain, items)) return std::nullopt;
  std::vector<inEvent> events;
  events.reserve(items.size());
  bool free = charged;  // the record itself was counted as one message
  for (auto& item : items) {
    if (auto* data = std::get_if<channel::DataItem>(&item)) {
      events.emplace_back(std::move(*data));
      continue;
    }
    if (auto* window = std::get_if<channel::WindowItem>(&item)) {
      events.emplace_back(*window);
      continue;
    }
    if (!std::exchange(free, false) && limiter && !limiter->allow(std::chrono::steady_clock::now()))
      return std::nullopt;
    auto doc = jsoncodec::Parse(std::get<std::string>(item));
    if (!doc) continue;  // not JSON: dropped without a reply, as a frame would be
    transport::Message m;
    if (!transport::DecodeMessage(std::move(*doc), m)) continue;
    events.emplace_back(Request{std::move(m.Type), std::move(m.DeviceID), std::move(m.ReqID),
                                std::move(m.Payload)});
  }
  return events;
}

bool connState::dispatchAll(std::vector<inEvent>& events) {
  for (auto& e : events) {
    if (auto* r = std::get_if<Request>(&e)) {
      dispatch(*r);
      continue;
    }
    std::uint32_t id = 0;
    if (auto* d = std::get_if<channel::DataItem>(&e)) id = d->stream;
    if (auto* w = std::get_if<channel::WindowItem>(&e)) id = w->stream;
    std::shared_ptr<streamHandler> handler;
    {
      std::scoped_lock lock(streamsMu);
      if (auto it = streams.find(id); it != streams.end()) handler = it->second;
    }
    // A stream that has ended (or never was) drops what still comes for it:
    // its end can cross the client's last items on the way.
    if (!handler) continue;
    if (auto* d = std::get_if<channel::DataItem>(&e)) {
      if (d->bytes.empty()) {
        handler->onEnd(d->part);
      } else if (!handler->onData(d->part, std::move(d->bytes))) {
        return false;
      }
    } else {
      handler->onWindow(std::get<channel::WindowItem>(e).bytes);
    }
  }
  return true;
}

bool connState::registerStream(std::uint32_t id, std::shared_ptr<streamHandler> handler) {
  if (id == 0) return false;
  std::scoped_lock lock(streamsMu);
  return streams.emplace(id, std::move(handler)).second;
}

void connState::dropStream(std::uint32_t id, const streamHandler* handler) {
  std::shared_ptr<streamHandler> gone;  // released outside the lock
  std::scoped_lock lock(streamsMu);
  if (auto it = streams.find(id); it != streams.end() && it->second.get() == handler) {
    gone = std::move(it->second);
    streams.erase(it);
  }
}

}  // namespace server
