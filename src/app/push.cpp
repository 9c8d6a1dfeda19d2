/*
 * Reports every -key run as a failed sync in an error box, ignoring the pairing, config, path and
 * password.
 */
#include "app/push.h"

#include "gui/message_box.h"

namespace nimbrel::app {

void RunPushForKey(const std::shared_ptr<config::ClientPairing>&,
                   const std::shared_ptr<config::ClientConfig>&, const std::string&,
                   const std::string&) {
  gui::ShowErrorMessage("Sync Failed", "push is not available in this build yet");
}

}  // namespace nimbrel::app
