// What the client does when started without -key: the Client Manager.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"

namespace nimbrel::app {

// Runs until the manager is closed.
void RunManager(const std::shared_ptr<config::ClientConfig>& config, const std::string& configPath);

}  // namespace nimbrel::app
