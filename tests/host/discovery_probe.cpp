// Runs LAN discovery once and prints the address found (or the error).
#include <cstdio>
#include <cstdlib>

#include "discovery/discovery.h"

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 18421;
  auto r = nimbrel::discovery::DiscoverHost(port, std::chrono::milliseconds(2500));
  if (!r) {
    std::printf("ERROR %s\n", r.error().Message().c_str());
    return 1;
  }
  std::printf("FOUND %s\n", r->c_str());
  return 0;
}
