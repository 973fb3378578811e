// quillstar: the command-line client of the agent.
#include <string_view>

#include "cli.h"
#include "version/version.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--version") return version::Print("quillstar");
  return client::Main(argc, argv);
}
