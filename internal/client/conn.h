// One encrypted WebSocket connection to the agent. Each connection has a
// fresh key pair of its own, which seals its first request: CHANNEL, the
// request for the channel of fresh keys. An agent that offers it answers in
// the box of its paired key, and from then on every message in both
// directions is a record of the channel (see channel.h). An agent without
// it refuses the request, and every frame stays sealed with the NaCl box
// between the connection's key and the agent's paired public key; a frame
// that does not open with that key,
// a plaintext frame, or a close before the first reply means the peer is not
// the paired agent; a frame that came before on the connection, or that the
// client sealed itself, means that someone on the way plays frames back.
//
// The connection has no thread of its own: the one thread that uses it runs
// its I/O inside Send and Next, so a key typed and its echo never cross
// threads, and a frame costs no wake-up. Send writes at once; Next reads
// until a message is there. Incoming frames are opened and parsed as they
// are read and queued for the caller; reading pauses while the queue holds
// too many bytes, and while the caller is not in Next at all, which slows
// the agent down to the caller's pace.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "channel/channel.h"
#include "client/errors.h"
#include "client/frames.h"
#include "client/trace.h"
#include "crypto/crypto.h"
#include "crypto/replay.h"
#include "transport/wire.h"

namespace client {

// The longest message the client takes from the agent, opened: what the
// agent takes from a client. Its largest replies (a terminal's history, a
// file) stay below it.
inline constexpr std::size_t kMaxIncomingMessage = 16u << 20;

struct Endpoint {
  std::string host;
  std::string port;
  std::string path = "/ws";
  std::string text() const;  // HOST:PORT, as a user wrote it
};

// ws://HOST:PORT/PATH (IPv6 hosts in brackets); Errc::BadURL otherwise.
std::expected<Endpoint, std::error_code> ParseURL(std::string_view url);

// A token bucket that keeps the client below the agent's message limit.
// Take says how long the caller must wait before sending one more message
// (zero while the bucket holds a token) and spends that token.
class SendPacer {
 public:
  using Clock = std::chrono::steady_clock;
  SendPacer(double perSecond, double burst, Clock::time_point now)
      : rate_(perSecond), burst_(burst), tokens_(burst), refillAt_(now) {}
  Clock::duration Take(Clock::time_point now);

 private:
  double rate_, burst_, tokens_;
  Clock::time_point refillAt_;
};

class Connection {
 public:
  struct Options {
    std::chrono::milliseconds connectTimeout{10000};
    // Bytes of opened messages queued for the caller before reading pauses.
    std::size_t maxQueuedBytes = 8u << 20;
    // The agent spoke the channel before: an answer without it is refused
    // (Errc::ChannelRefused).
    bool requireChannel = false;
    // Told of: the address, the connect, the channel and its cipher, the
    // end; and with kTraceRequests every message but output.
    Trace trace;
  };

  // Connects and completes the WebSocket handshake (Errc::NoAgentAtPath when
  // the server answers 404 to the path, Errc::Unreachable for any other
  // failure), then asks for the channel, with a key pair made for this
  // connection alone.
  static std::expected<std::unique_ptr<Connection>, std::error_code> Open(
      const Endpoint& ep, const crypto::Key& agentPublic, Options opts);
  // The connection runs on the channel.
  bool Channel() const { return keys_.has_value(); }
  // What the agent told of itself on the channel (AGENT_INFO), which it
  // sends in the record of its reply to a login: there once a login has
  // succeeded, none before or without the channel.
  const std::optional<channel::Description>& Welcome() const { return description_; }
  // The agent named the capability (channel::capability) in that description.
  bool Offers(std::string_view capability) const;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Seals one envelope and writes it (the rest of a write the socket cannot
  // take at once goes out in later calls of Next). Paced below the agent's
  // message limit, so it may wait a little. Errc::ConnectionLost once the
  // connection has ended.
  std::error_code Send(std::string_view envelopeJSON);
  std::error_code SendMessage(std::string_view type, std::string_view deviceID,
                              std::string_view reqID, std::string_view payloadJSON);

  // The next message, reading for it up to timeout. Errc::Timeout when none
  // came, Errc::NotPairedAgent, Errc::ReplayedFrame, Errc::MessageTooLarge
  // or Errc::ConnectionLost when the connection ended. A zero timeout handles only what is there
  // already, and a bounded amount of it: see Pending.
  std::expected<transport::Message, std::error_code> Next(std::chrono::milliseconds timeout);

  // EXEC_OUTPUT frames of reqID go to sink as they are read, in order,
  // instead of to the queue; an empty reqID ends that.
  using OutputSink = std::function<void(OutputFrame&)>;
  void SetOutputSink(std::string reqID, OutputSink sink);

  // A request's byte stream on the channel. The agent's Data items of the
  // stream go to onData as they are read (empty bytes: that part's end),
  // its Window items to onWindow; both run inside Next, before any message
  // that came after the item is returned. Items of a stream without a sink
  // are dropped.
  struct StreamSink {
    std::function<void(channel::Part part, std::string_view bytes)> onData;
    std::function<void(std::uint32_t bytes)> onWindow;
  };
  void SetStreamSink(std::uint32_t stream, StreamSink sink);
  void DropStreamSink(std::uint32_t stream);
  // Writes bytes of a stream's part as Data items (empty: the part's end).
  // Not paced: a stream's bytes are bounded by its window, not counted as
  // messages. Errc::ConnectionLost once the connection has ended; a
  // connection without the channel cannot carry them (Errc::Protocol).
  std::error_code SendData(std::uint32_t stream, channel::Part part, std::string_view bytes);
  // Runs the connection until no more than mark bytes wait to be written:
  // a stream's writer calls it to go at the pace the agent reads, holding
  // no more than that. Messages that come meanwhile wait for Next.
  // Errc::Timeout after timeout; the end's error once the connection has
  // ended.
  std::error_code AwaitUnsent(std::size_t mark, std::chrono::milliseconds timeout);
  // Bytes sent but not yet taken by the socket: a writer that runs its
  // own loop around PollFD reads no more while this is above its bound.
  std::size_t Unsent() const;

  // For poll() next to other descriptors: the socket, readable when a frame
  // comes (and writable, while a write waits for room). When Pending() the
  // connection has work in hand that the socket does not show: poll with a
  // zero time-out, then call Next.
  pollfd PollFD() const;
  bool Pending() const;

  // Ends the connection at once (nothing more is sent or received).
  void Close();

  // Bounds the socket's receive buffer (the kernel otherwise grows it to
  // megabytes): output the client has not read yet then waits on the
  // agent's side, where a key typed meanwhile can still stop it.
  void LimitReceiveBuffer(int bytes);

 private:
  struct io;
  Connection();
  void armRead();
  std::expected<std::string, Errc> open(std::string_view sealedText);
  void onFrame(std::string_view frame, bool binary);
  // One opened message, to the sink or the queue.
  void deliver(std::string_view plain);
  std::error_code askForChannel(channel::Ephemeral own, const crypto::Key& agentPublic,
                                const Options& opts);
  void onEnd(std::error_code ec);
  void writeNext();
  bool deliverOutput(std::string_view plain);
  void closeSocket();

  std::unique_ptr<io> io_;
  std::unique_ptr<crypto::BoxKey> box_;
  // The channel's keys and the joiner of its messages, once agreed.
  std::optional<channel::Keys> keys_;
  std::optional<channel::Joiner> joiner_;
  std::optional<channel::Description> description_;
  std::map<std::uint32_t, StreamSink> streams_;
  // Writes the records of what the packer gathered; the error of sealing.
  std::error_code queueRecords(
      const std::function<void(channel::Packer&, const channel::Packer::Emit&)>& fill);
  crypto::NonceSet seenNonces_;  // of the agent's frames on this connection
  std::string clientPubHex_;

  std::deque<transport::Message> queue_;
  std::deque<std::size_t> sizes_;
  std::size_t queuedBytes_ = 0;
  std::size_t maxQueued_ = 0;
  bool ended_ = false;
  bool paused_ = false;   // a read is due once the queue has room
  bool pending_ = false;  // the last Next(0) stopped with work in hand
  std::error_code endErr_;

  std::string sinkReqID_;
  OutputSink sink_;

  SendPacer pacer_;
  Trace trace_;
  bool firstSent_ = false;
  bool gotFrame_ = false;
};

}  // namespace client
