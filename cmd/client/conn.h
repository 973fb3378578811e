// One encrypted WebSocket connection to the agent. Every frame in both
// directions is sealed with the NaCl box between the client's key pair and
// the agent's paired public key; a frame that does not open with that key,
// a plaintext frame, or a close before the first reply means the peer is not
// the paired agent.
//
// One I/O thread owns the stream (one read and at most one write in flight);
// other threads seal their frames and hand them over. Incoming frames are
// opened and parsed on the I/O thread and queued for the caller; reading
// pauses while the queue holds too many bytes, which slows the agent down to
// the caller's pace.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "crypto/crypto.h"
#include "transport/wire.h"

namespace client {

struct Endpoint {
  std::string host;
  std::string port;
  std::string path = "/ws";
  std::string text() const;  // HOST:PORT, as a user wrote it
};

// ws://HOST:PORT/PATH (IPv6 hosts in brackets); Errc::BadURL otherwise.
std::expected<Endpoint, std::error_code> ParseURL(std::string_view url);

class Connection {
 public:
  struct Options {
    std::chrono::milliseconds connectTimeout{10000};
    // Bytes of opened messages queued for the caller before reading pauses.
    std::size_t maxQueuedBytes = 8u << 20;
  };

  // Connects and completes the WebSocket handshake; Errc::Unreachable when
  // either fails.
  static std::expected<std::unique_ptr<Connection>, std::error_code> Open(
      const Endpoint& ep, const crypto::KeyPair& own, const crypto::Key& agentPublic, Options opts);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Seals one envelope and queues it for writing. Paced below the agent's
  // message limit, so it may wait a little. Errc::ConnectionLost once the
  // connection has ended.
  std::error_code Send(std::string_view envelopeJSON);
  std::error_code SendMessage(std::string_view type, std::string_view deviceID,
                              std::string_view reqID, std::string_view payloadJSON);

  // The next message, waiting up to timeout. Errc::Timeout when none came,
  // Errc::NotPairedAgent or Errc::ConnectionLost when the connection ended.
  std::expected<transport::Message, std::error_code> Next(std::chrono::milliseconds timeout);

  // Readable while a message is queued or the connection has ended, for
  // poll() next to other descriptors.
  int waitFD() const { return eventFD_; }

  // Ends the connection at once (nothing more is sent or received).
  void Close();

 private:
  struct io;
  Connection();
  void armRead();                   // I/O thread
  void onFrame(std::string frame);  // I/O thread
  void onEnd(std::error_code ec);   // I/O thread
  void resumeIfPausedLocked();      // qMu held

  std::unique_ptr<io> io_;
  std::unique_ptr<crypto::BoxKey> box_;
  std::string clientPubHex_;
  int eventFD_ = -1;

  std::mutex qMu;  // guards queue_, queuedBytes_, ended_, endErr_, paused_
  std::condition_variable qCv;
  std::deque<transport::Message> queue_;
  std::deque<std::size_t> sizes_;
  std::size_t queuedBytes_ = 0;
  std::size_t maxQueued_ = 0;
  bool ended_ = false;
  bool paused_ = false;
  std::error_code endErr_;

  std::mutex paceMu;  // guards tokens_, refillAt_
  double tokens_ = 0;
  std::chrono::steady_clock::time_point refillAt_;
  bool firstSent_ = false;  // guarded by paceMu
  std::atomic<bool> gotFrame_{false};
};

}  // namespace client
