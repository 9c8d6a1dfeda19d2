/*
 * Passes the process arguments, program name first, to RunClient with the real hooks.
 */
#include <string>
#include <vector>

#include "app/client.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return nimbrel::app::RunClient(args, nimbrel::app::DefaultClientHooks());
}
