/*
 * Builds errors as shared immutable nodes: copying an Error shares its node, and Is walks the
 * cause chain comparing node pointers, never texts.
 */
#include "base/error.h"

namespace nimbrel {

Error Error::New(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  return Error(std::move(node));
}

Error Error::Wrap(std::string_view before, const Error& cause,
                  std::string_view after) {
  auto node = std::make_shared<Node>();
  node->message.reserve(before.size() + cause.Message().size() + after.size());
  node->message.append(before).append(cause.Message()).append(after);
  // The copied cause shares the cause's node, so a sentinel stays findable by Is through any
  // number of wraps.
  node->cause = std::make_unique<Error>(cause);
  return Error(std::move(node));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

const Error ErrEOF = Error::New("EOF");
const Error ErrTimeout = Error::New("i/o timeout");
const Error ErrClosed = Error::New("use of closed network connection");
const Error ErrContextCancelled = Error::New("context canceled");

}  // namespace nimbrel
