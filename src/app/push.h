// The push command for one pairing, run on the calling thread; it reports
// its outcome in its own message boxes.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"

namespace nimbrel::app {

// `password` is the command line's -pwd value; empty means the saved
// password or the prompt.
void RunPushForKey(const std::shared_ptr<config::ClientPairing>& pairing,
                   const std::shared_ptr<config::ClientConfig>& config,
                   const std::string& configPath, const std::string& password);

}  // namespace nimbrel::app
