// Errors as values.
//
// An Error is a message with an optional wrapped cause. Wrapping composes the
// message the way the user sees it ("failed sending manifest: " + cause) and
// keeps the cause reachable, so a caller can ask whether a particular sentinel
// (ErrSyncCancelled, ErrEOF, ...) sits anywhere in the chain without ever
// comparing texts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace nimbrel {

class [[nodiscard]] Error {
 public:
  // A plain error with the given text.
  static Error New(std::string message);

  // An error whose message is before + cause.Message() + after, and whose
  // cause is `cause`. This is the "%w" of the message formats.
  static Error Wrap(std::string_view before, const Error& cause,
                    std::string_view after = {});

  const std::string& Message() const { return node_->message; }

  // The directly wrapped error, or nullptr.
  const Error* Cause() const { return node_->cause.get(); }

  // True when this error, or any error it wraps, is `target` itself (the same
  // value, not an equal text).
  bool Is(const Error& target) const;

 private:
  struct Node {
    std::string message;
    std::unique_ptr<Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Returned by stream reads at the end of the data.
extern const Error ErrEOF;
// Returned by stream operations whose deadline has passed.
extern const Error ErrTimeout;
// Returned by operations on a stream that has been closed.
extern const Error ErrClosed;
// Returned by operations given a context that has been cancelled.
extern const Error ErrContextCancelled;

}  // namespace nimbrel
