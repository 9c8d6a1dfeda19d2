// nimbrel-test-replies: serves the scripted replies over HTTPS on a free
// loopback port for the Windows tests, which run under Wine and cannot host
// a server of their own. Prints "LISTEN https=127.0.0.1:PORT".
#include <csignal>
#include <iostream>
#include <string>

#include "reply_routes.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: nimbrel-test-replies CERT.pem KEY.pem\n";
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  httplib::SSLServer server(argv[1], argv[2]);
  if (!server.is_valid()) {
    std::cerr << "nimbrel-test-replies: cannot load the certificate or key\n";
    return 1;
  }
  nimbrel::twserver::testing::ReplyRoutes routes;
  routes.Install(server);
  int port = server.bind_to_any_port("127.0.0.1");
  if (port < 0) return 1;
  std::cout << "LISTEN https=127.0.0.1:" << port << std::endl;
  server.listen_after_bind();
  return 0;
}
