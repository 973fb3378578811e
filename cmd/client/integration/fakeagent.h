// An agent of the test's own, in this process, for what the real one never
// does: it speaks the channel as the agent does (the box of its key for the
// handshake, then records), takes any session token, and answers RUN by
// granting the command's input far more room than it will ever read.
#pragma once

#include <sodium.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "crypto/crypto.h"
#include "jsoncodec/reader.h"
#include "jsoncodec/writer.h"
#include "transport/protocol.h"
#include "transport/upgrade.h"
#include "transport/wire.h"

namespace clienttest {

class grantingAgent {
 public:
  enum class mode {
    // Grants eight windows of 4 GiB, one more every 10 ms, and reads
    // nothing more from the client.
    hoards,
    // Grants eight windows of 4 GiB once, then reads and counts every
    // byte of input that comes.
    overgrants,
  };

  explicit grantingAgent(mode m) : mode_(m) {
    crypto_box_keypair(keys_.PublicKey.data(), keys_.PrivateKey.data());
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();  // before the thread takes the acceptor
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~grantingAgent() {
    thread_.request_stop();
    // Wakes an accept or a read that would otherwise wait for the client.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (int fd = socket_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
  }
  grantingAgent(const grantingAgent&) = delete;

  unsigned short port() const { return port_; }
  const crypto::Key& publicKey() const { return keys_.PublicKey; }
  // The command's input was granted its windows.
  bool granted() const { return granted_; }
  // Bytes of the command's input read (overgrants only).
  std::uint64_t received() const { return received_; }

 private:
  using stream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
  static constexpr std::uint32_t kStream = 1;
  static constexpr std::uint32_t kHugeWindow = 0xFFFFFFFFu;

  void serve(std::stop_token st) {
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket sock(ioc_);
    acceptor_.accept(sock, ec);
    if (ec) return;
    socket_ = sock.native_handle();
    stream ws(std::move(sock));
    ws.accept(ec);
    if (ec) return;
    // The handshake: the client's first frame, sealed for our key, asks
    // for the channel; the reply goes back in the same box.
    boost::beast::flat_buffer b;
    ws.read(b, ec);
    if (ec) return;
    auto first = jsoncodec::Parse(boost::beast::buffers_to_string(b.data()));
    if (!first || !first->is_object()) return;
    std::string clientPubHex, sealed;
    jsoncodec::Fields f;
    f.Add("client_pub", clientPubHex).Add("data", sealed);
    if (!f.Decode(*first)) return;
    auto clientPub = crypto::ParsePublicKeyHex(clientPubHex);
    if (!clientPub) return;
    auto box = crypto::BoxKey::Precompute(*clientPub, keys_.PrivateKey);
    if (!box) return;
    auto hello = message(box->OpenBase64(sealed).value_or(""));
    if (!hello || hello->Type != transport::kChannel || !hello->Payload) return;
    auto accepted =
        channel::Accept(boost::json::serialize(*hello->Payload), *clientPub, keys_.PublicKey);
    if (!accepted) return;
    auto reply = box->SealBase64(transport::EncodeMessage(
        transport::kOK, "", hello->ReqID, channel::EncodeWelcome(accepted->welcome)));
    if (!reply) return;
    jsoncodec::Writer w;
    w.BeginObject().Field("encrypted", true).Field("data", *reply).EndObject();
    ws.text(true);
    ws.write(boost::asio::buffer(w.str()), ec);
    if (ec) return;

    // From here on, records. Any token logs in; RUN gets its windows.
    channel::Keys& keys = accepted->keys;
    channel::Joiner joiner(transport::kMaxMessageBytes);
    ws.binary(true);
    while (!st.stop_requested()) {
      b.clear();
      ws.read(b, ec);
      if (ec) return;
      std::vector<channel::Event> events;
      auto plain = keys.receive.Open(boost::beast::buffers_to_string(b.data()));
      if (!plain || joiner.Feed(*plain, events)) return;
      for (auto& e : events) {
        if (auto* d = std::get_if<channel::DataItem>(&e)) {
          if (d->stream == kStream) received_ += d->bytes.size();
          continue;
        }
        auto* text = std::get_if<std::string>(&e);
        auto m = text ? message(*text) : std::nullopt;
        if (!m) continue;
        // A login is answered, and the agent describes itself in the same
        // record, as the agent does.
        channel::Description about{.agentVersion = "granting",
                                   .home = "/",
                                   .shell = "/bin/sh",
                                   .capabilities = {std::string(channel::capability::kRun)}};
        if (m->Type == transport::kAuth &&
            !sendRecords(ws, keys, [&](channel::Packer& p, const channel::Packer::Emit& emit) {
              p.Add(transport::EncodeMessage(transport::kOK, "", m->ReqID, "{}"), emit);
              p.Add(transport::EncodeMessage(transport::kAgentInfo, "", m->ReqID,
                                             channel::EncodeDescription(about)),
                    emit);
            }))
          return;
        if (m->Type == transport::kRun) {
          if (!grant(ws, keys, 8)) return;
          granted_ = true;
          if (mode_ == mode::hoards) {
            // Nothing is read again; the grants go on.
            while (!st.stop_requested() && grant(ws, keys, 1))
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return;
          }
        }
      }
    }
  }

  static std::optional<transport::Message> message(const std::string& json) {
    transport::Message m;
    auto doc = jsoncodec::Parse(json);
    if (!doc || !transport::DecodeMessage(std::move(*doc), m)) return std::nullopt;
    return m;
  }
  // Seals items (a message, or encoded stream items) into records.
  static bool sendRecords(
      stream& ws, channel::Keys& keys,
      const std::function<void(channel::Packer&, const channel::Packer::Emit&)>& fill) {
    bool ok = true;
    channel::Packer packer;
    const channel::Packer::Emit emit = [&](std::string& plain) {
      std::string record;
      boost::system::error_code ec;
      if (ok && !keys.send.SealAppend(plain, record)) ws.write(boost::asio::buffer(record), ec);
      ok = ok && !ec && !record.empty();
    };
    fill(packer, emit);
    packer.Flush(emit);
    return ok;
  }
  static bool send(stream& ws, channel::Keys& keys, const std::string& envelope) {
    return sendRecords(ws, keys, [&](channel::Packer& p, const channel::Packer::Emit& emit) {
      p.Add(envelope, emit);
    });
  }
  static bool grant(stream& ws, channel::Keys& keys, int windows) {
    std::string items;
    for (int i = 0; i < windows; ++i) channel::AppendWindow(items, kStream, kHugeWindow);
    return sendRecords(ws, keys, [&](channel::Packer& p, const channel::Packer::Emit& emit) {
      p.AddItems(std::move(items), emit);
    });
  }

  mode mode_;
  crypto::KeyPair keys_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  unsigned short port_ = 0;
  std::atomic<int> socket_{-1};
  std::atomic<bool> granted_{false};
  std::atomic<std::uint64_t> received_{0};
  std::jthread thread_;
};

}  // namespace clienttest
