// The channel's record layer alone: seal and open of records of a given
// size under each cipher this processor has, in alternating rounds, to
// choose the cipher the client offers first.
//
//   channel_bench [MiB per round] [rounds] [record KiB]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "channel/channel.h"

namespace {

// Both ends of one connection that agreed on cipher c.
std::pair<channel::Keys, channel::Keys> connect(channel::Cipher c) {
  auto statik = channel::Ephemeral::Generate().Public();
  auto own = channel::Ephemeral::Generate();
  auto pub = own.Public();
  channel::Initiator init(std::move(own));
  channel::Hello h;
  h.ciphers = {std::string(channel::CipherName(c))};
  auto accepted = channel::Accept(channel::EncodeHello(h), pub, statik);
  if (!accepted) std::abort();
  auto finished = init.Finish(channel::EncodeWelcome(accepted->welcome), statik);
  if (!finished) std::abort();
  return {std::move(finished->second), std::move(accepted->keys)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::size_t recordKiB = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 64;
  if (mib == 0 || rounds <= 0 || recordKiB == 0 || recordKiB > 1024) {
    std::fprintf(stderr, "usage: channel_bench [MiB] [rounds] [record KiB, at most 1024]\n");
    return 2;
  }
  const std::string plain(recordKiB * 1024, 'q');
  const std::size_t records = mib * 1024 / recordKiB;
  std::map<channel::Cipher, std::vector<double>> seal, open;
  std::string record;
  for (int r = 0; r < rounds; ++r) {
    for (auto c : channel::SupportedCiphers()) {
      auto [client, agent] = connect(c);
      auto t0 = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < records; ++i) {
        record.clear();
        if (client.send.SealAppend(plain, record)) std::abort();
      }
      auto t1 = std::chrono::steady_clock::now();
      // Opening needs each record in turn: seal a fresh stream for it.
      auto [c2, a2] = connect(c);
      double openSeconds = 0;
      for (std::size_t i = 0; i < records; ++i) {
        record.clear();
        if (c2.send.SealAppend(plain, record)) std::abort();
        auto s = std::chrono::steady_clock::now();
        if (!a2.receive.Open(record)) std::abort();
        openSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - s).count();
      }
      seal[c].push_back(std::chrono::duration<double>(t1 - t0).count());
      open[c].push_back(openSeconds);
    }
  }
  std::printf("%zu MiB in %zu KiB records, median of %d rounds\n", mib, recordKiB, rounds);
  std::printf("| cipher | seal MB/s | open MB/s |\n|---|---|---|\n");
  for (auto c : channel::SupportedCiphers()) {
    double bytes = double(records) * double(plain.size());
    std::printf("| %s | %.0f | %.0f |\n", std::string(channel::CipherName(c)).c_str(),
                bytes / median(seal[c]) / 1e6, bytes / median(open[c]) / 1e6);
  }
  return 0;
}
