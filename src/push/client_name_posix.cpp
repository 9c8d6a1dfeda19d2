/*
 * Returns the machine's host name, or "Client-PC" when it cannot be read or is empty.
 */
#include <unistd.h>

#include <climits>

#include "push/push_task.h"

namespace nimbrel::push {

std::string ClientName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "Client-PC";
  return buf;
}

}  // namespace nimbrel::push
