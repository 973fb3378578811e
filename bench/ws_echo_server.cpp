// The bare echo server as a process of its own. Usage: ws_echo_server PORT
#include <cstdio>
#include <cstdlib>

#include "echo_server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  echo::net::io_context ioc(1);
  echo::tcp::acceptor a(ioc, echo::tcp::endpoint(echo::net::ip::make_address("127.0.0.1"),
                                                 static_cast<unsigned short>(std::atoi(argv[1]))));
  echo::accept(a);
  ioc.run();
}
