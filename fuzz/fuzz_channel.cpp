// The channel as a peer's bytes reach it: the handshake's request and reply
// payloads, the agent's description, a record that must not open unless it was sealed for this
// direction and place, and the items inside an opened record.
//
// The first byte picks the part; the rest is the peer's bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "channel/channel.h"
#include "fuzz_check.h"

namespace {

struct Fixture {
  crypto::Key agentStatic = channel::Ephemeral::Generate().Public();
  crypto::Key clientPub{};
  channel::Keys client;
  channel::Keys agent;
};

// One connection's keys, made once: coverage does not depend on their value.
Fixture& fixture() {
  static Fixture* f = [] {
    auto statik = channel::Ephemeral::Generate().Public();
    auto own = channel::Ephemeral::Generate();
    auto pub = own.Public();
    channel::Initiator init(std::move(own));
    auto accepted = channel::Accept(init.HelloPayload(), pub, statik);
    FUZZ_CHECK(accepted.has_value());
    auto finished = init.Finish(channel::EncodeWelcome(accepted->welcome), statik);
    FUZZ_CHECK(finished.has_value());
    return new Fixture{statik, pub, std::move(finished->second), std::move(accepted->keys)};
  }();
  return *f;
}

void hello(std::string_view bytes) {
  auto h = channel::DecodeHello(bytes);
  if (h) {
    // What decodes encodes to something that decodes the same.
    auto again = channel::DecodeHello(channel::EncodeHello(*h));
    FUZZ_CHECK(again && again->ciphers == h->ciphers);
  }
  auto accepted = channel::Accept(bytes, fixture().clientPub, fixture().agentStatic);
  if (accepted) FUZZ_CHECK(h.has_value());
}

void welcome(std::string_view bytes) {
  auto w = channel::DecodeWelcome(bytes);
  if (w) {
    auto again = channel::DecodeWelcome(channel::EncodeWelcome(*w));
    FUZZ_CHECK(again && again->key == w->key && again->cipher == w->cipher);
  }
  channel::Initiator init(channel::Ephemeral::Generate());
  (void)init.Finish(bytes, fixture().agentStatic);
  // The agent's description after login is decoded by the same client.
  auto d = channel::DecodeDescription(bytes);
  if (d) {
    auto again = channel::DecodeDescription(channel::EncodeDescription(*d));
    FUZZ_CHECK(again && again->home == d->home && again->shell == d->shell &&
               again->agentVersion == d->agentVersion && again->capabilities == d->capabilities);
  }
}

void record(std::string_view bytes) {
  auto& f = fixture();
  // A peer's bytes never open: the chance of a forgery is nil.
  FUZZ_CHECK(!f.agent.receive.Open(bytes).has_value());
  // Sealed here and opened there, any bytes come back as they were.
  if (bytes.size() <= channel::kMaxRecordPlaintext) {
    std::string sealed;
    FUZZ_CHECK(!f.client.send.SealAppend(bytes, sealed));
    auto opened = f.agent.receive.Open(sealed);
    FUZZ_CHECK(opened && *opened == bytes);
  }
}

void items(std::string_view bytes) {
  auto got = channel::SplitItems(bytes);
  if (!got) return;
  std::string again;
  for (const auto& it : *got) channel::AppendItem(again, it.kind, it.body);
  FUZZ_CHECK(again == bytes);
  // Whatever the joiner makes of the items is bounded by what it was given.
  channel::Joiner joiner(1 << 16);
  std::vector<channel::Event> events;
  std::size_t total = 0;
  if (!joiner.Feed(bytes, events)) {
    for (const auto& e : events) {
      if (auto* m = std::get_if<std::string>(&e)) total += m->size();
      if (auto* d = std::get_if<channel::DataItem>(&e)) total += d->bytes.size();
    }
  }
  FUZZ_CHECK(total <= bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      hello(bytes);
      break;
    case 1:
      welcome(bytes);
      break;
    case 2:
      record(bytes);
      break;
    default:
      items(bytes);
      break;
  }
  return 0;
}
