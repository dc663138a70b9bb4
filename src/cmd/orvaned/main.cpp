// orvaned: the household media server.
#include <string>
#include <vector>

#include "cmd/orvaned/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return orvane::orvaned::Main(args);
}
