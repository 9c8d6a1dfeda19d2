// Reads the ports file written by tls_fixture.py.
#pragma once

#include <fstream>
#include <map>
#include <string>

namespace nimbrel::transport::testing {

// Parses key=value lines into a map. A missing file gives an empty map, and a key repeated later
// overwrites its earlier value.
inline std::map<std::string, std::string> ReadFixtureFile(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Drops a trailing carriage return so files with CRLF line ends give the same values.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

}  // namespace nimbrel::transport::testing
