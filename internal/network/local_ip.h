// The agent's local IPv4 address, as advertised to a client for pairing.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <type_traits>

struct ifaddrs;
struct sockaddr;

namespace network {

enum class Errc {
  NoLocalIPv4 = 1,  // "no non-loopback local IPv4 address found"
};

const std::error_category& category() noexcept;
inline std::error_code make_error_code(Errc e) noexcept { return {static_cast<int>(e), category()}; }

// The IPv4 address (dotted decimal) that the machine would use to reach the
// outside world, or failing that the first usable IPv4 address of an up,
// non-loopback interface. Errors: Errc::NoLocalIPv4, or the system's error
// when the interface list cannot be read.
std::expected<std::string, std::error_code> GetLocalIP();

namespace detail {

// The dotted-decimal text of sa when it is a usable IPv4 address: AF_INET or
// an IPv4-mapped AF_INET6 address, outside 127.0.0.0/8 and not 0.0.0.0.
// Private and link-local addresses are usable. Empty when unusable or null.
std::string usableIPv4(const sockaddr* sa);

// The first usable IPv4 address of an up, non-loopback interface, walking
// list in order; Errc::NoLocalIPv4 when there is none.
std::expected<std::string, std::error_code> firstUsableIPv4(const ifaddrs* list);

}  // namespace detail
}  // namespace network

template <>
struct std::is_error_code_enum<network::Errc> : std::true_type {};
