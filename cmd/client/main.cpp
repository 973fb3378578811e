// quillstar: the command-line client of the agent.
#include "cli.h"

int main(int argc, char** argv) { return client::Main(argc, argv); }
