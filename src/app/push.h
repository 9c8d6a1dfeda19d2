// The -key road: the push command for one pairing with this platform's
// screen (the progress window and message boxes on Windows, the terminal on
// Linux), run on the calling thread.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"

namespace nimbrel::app {

// `password` is the command line's -pwd value; empty means the saved
// password or the prompt. Returns the exit status: always 0 on Windows, whose
// boxes report the outcome; on Linux 0 after a successful push, 130 after a
// cancel (Ctrl-C), 1 otherwise.
int RunPushForKey(const std::shared_ptr<config::ClientPairing>& pairing,
                  const std::shared_ptr<config::ClientConfig>& config,
                  const std::string& configPath, const std::string& password);

}  // namespace nimbrel::app
