/*
 * Shows one information box in place of a manager window, ignoring the config and its path.
 */
#include "app/manager.h"
#include "gui/message_box.h"

namespace nimbrel::app {

void RunManager(const std::shared_ptr<config::ClientConfig>&, const std::string&) {
  gui::ShowInfoMessage("Nimbrel", "The Client Manager window is not available in this build yet.");
}

}  // namespace nimbrel::app
