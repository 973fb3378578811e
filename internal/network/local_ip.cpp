#include "network/local_ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace network {

namespace {

class errorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "network"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::NoLocalIPv4:
        return "no non-loopback local IPv4 address found";
    }
    return "unknown network error";
  }
};

// Any globally routable address serves: connecting a UDP socket only asks
// the kernel for the route and source address; no packet is sent to it.
constexpr const char* kRouteProbeAddr = "8.8.8.8";
constexpr std::uint16_t kRouteProbePort = 80;

// The source address the kernel picks for outgoing traffic, if it can.
std::optional<std::string> outgoingIPv4() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(kRouteProbePort);
  ::inet_pton(AF_INET, kRouteProbeAddr, &dst.sin_addr);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
  } while (rc != 0 && errno == EINTR);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  bool ok = rc == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  std::string ip = detail::usableIPv4(reinterpret_cast<const sockaddr*>(&local));
  if (ip.empty()) return std::nullopt;
  return ip;
}

std::string dotted(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace

const std::error_category& category() noexcept {
  static const errorCategory c;
  return c;
}

namespace detail {

std::string usableIPv4(const sockaddr* sa) {
  if (sa == nullptr) return {};
  in_addr a{};
  if (sa->sa_family == AF_INET) {
    std::memcpy(&a, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, sizeof a);
  } else if (sa->sa_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&a6)) return {};
    std::memcpy(&a, a6.s6_addr + 12, sizeof a);
  } else {
    return {};
  }
  std::uint32_t host = ntohl(a.s_addr);
  if ((host >> 24) == 127 || host == 0) return {};
  return dotted(a);
}

std::expected<std::string, std::error_code> firstUsableIPv4(const ifaddrs* list) {
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_LOOPBACK) != 0) continue;
    std::string ip = usableIPv4(ifa->ifa_addr);
    if (!ip.empty()) return ip;
  }
  return std::unexpected(make_error_code(Errc::NoLocalIPv4));
}

}  // namespace detail

std::expected<std::string, std::error_code> GetLocalIP() {
  if (auto ip = outgoingIPv4()) return *ip;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  auto result = detail::firstUsableIPv4(list);
  ::freeifaddrs(list);
  return result;
}

}  // namespace network
