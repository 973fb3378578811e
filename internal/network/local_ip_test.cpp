#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <deque>
#include <string>

#include "network/local_ip.h"

namespace {

// Owns socket addresses and interface entries for hand-built lists.
struct fakeIfaces {
  std::deque<sockaddr_storage> addrs;
  std::deque<ifaddrs> entries;
  std::deque<std::string> names;

  sockaddr* addr(const std::string& text) {
    sockaddr_storage& ss = addrs.emplace_back();
    std::memset(&ss, 0, sizeof ss);
    if (text.find(':') == std::string::npos) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &in->sin_addr), 1) << text;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr), 1) << text;
    }
    return reinterpret_cast<sockaddr*>(&ss);
  }

  // Appends an entry; an empty text stands for an entry without address.
  void add(const std::string& name, unsigned flags, const std::string& text) {
    ifaddrs& e = entries.emplace_back();
    std::memset(&e, 0, sizeof e);
    e.ifa_name = names.emplace_back(name).data();
    e.ifa_flags = flags;
    e.ifa_addr = text.empty() ? nullptr : addr(text);
    if (entries.size() > 1) entries[entries.size() - 2].ifa_next = &e;
  }
  const ifaddrs* head() const { return entries.empty() ? nullptr : &entries.front(); }
};

TEST(UsableIPv4, Rule) {
  struct Case {
    const char* addr;
    const char* want;  // "" when unusable
  };
  for (const Case& c : {
           Case{"192.168.1.20", "192.168.1.20"},
           Case{"10.0.0.1", "10.0.0.1"},
           Case{"169.254.3.4", "169.254.3.4"},  // link-local is usable
           Case{"8.8.4.4", "8.8.4.4"},
           Case{"127.0.0.1", ""},
           Case{"127.255.0.9", ""},  // all of 127.0.0.0/8
           Case{"0.0.0.0", ""},
           Case{"::ffff:10.1.2.3", "10.1.2.3"},  // IPv4-mapped form
           Case{"::ffff:127.0.0.1", ""},
           Case{"::1", ""},
           Case{"fe80::1", ""},
           Case{"2001:db8::5", ""},
       }) {
    SCOPED_TRACE(c.addr);
    fakeIfaces f;
    EXPECT_EQ(network::detail::usableIPv4(f.addr(c.addr)), c.want);
  }
  EXPECT_EQ(network::detail::usableIPv4(nullptr), "");
}

TEST(FirstUsableIPv4, SkipsDownLoopbackAndAddresslessInterfaces) {
  fakeIfaces f;
  f.add("lo", IFF_UP | IFF_LOOPBACK, "127.0.0.1");
  f.add("eth0", 0, "10.0.0.5");               // down
  f.add("eth1", IFF_UP, "");                  // no address
  f.add("eth1", IFF_UP, "fe80::2");           // IPv6 only
  f.add("eth2", IFF_UP | IFF_RUNNING, "192.168.7.9");
  f.add("eth3", IFF_UP, "172.16.0.1");
  auto ip = network::detail::firstUsableIPv4(f.head());
  ASSERT_TRUE(ip.has_value()) << ip.error().message();
  EXPECT_EQ(*ip, "192.168.7.9");
}

TEST(FirstUsableIPv4, OnlyIPv6AndLoopbackIsAnError) {
  fakeIfaces f;
  f.add("lo", IFF_UP | IFF_LOOPBACK, "127.0.0.1");
  f.add("lo", IFF_UP | IFF_LOOPBACK, "::1");
  f.add("eth0", IFF_UP, "2001:db8::1");
  f.add("eth0", IFF_UP, "fe80::1");
  for (const ifaddrs* list : {f.head(), static_cast<const ifaddrs*>(nullptr)}) {
    auto ip = network::detail::firstUsableIPv4(list);
    ASSERT_FALSE(ip.has_value());
    EXPECT_EQ(ip.error(), network::Errc::NoLocalIPv4);
    EXPECT_EQ(ip.error().message(), "no non-loopback local IPv4 address found");
  }
}

// Whatever this machine offers, the answer is a usable address or the
// documented error.
TEST(GetLocalIP, ReturnsUsableAddressOrNoAddressError) {
  auto ip = network::GetLocalIP();
  if (!ip) {
    EXPECT_EQ(ip.error(), network::Errc::NoLocalIPv4) << ip.error().message();
    GTEST_SKIP() << "no usable local IPv4 address on this machine";
  }
  fakeIfaces f;
  EXPECT_EQ(network::detail::usableIPv4(f.addr(*ip)), *ip);
}

}  // namespace
