// One push, Host side: the exchange over an established (TLS) stream, from
// the client's hello to the summary, applied to the target folder.
//
// All input is treated as hostile. Before authentication a frame may be at
// most kSmallFrameLimit bytes; the manifest may use the whole MaxFrameSize
// but its entries are counted before anything is built from them. Every
// read waits at most the idle timeout. Files are received in fixed chunks
// into temporary files beside their destination, checked against the
// header's hash and then renamed into place; nothing is deleted before the
// client's finish, and every temporary file of a push that breaks off is
// removed. A failure the client must see goes out as one MsgError frame,
// after which the connection ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/result.h"
#include "base/stream.h"
#include "mirror.h"
#include "protocol/protocol.h"
#include "target_fs.h"

namespace nimbrel::host {

// Largest hello, file header or finish frame (length field) accepted.
inline constexpr std::uint32_t kSmallFrameLimit = 64 * 1024;

// The points of an exchange where a fault can be injected: instead of the
// authentication reply, the plan, the first file's acknowledgement or the
// summary.
enum class FaultStage { Hello, Manifest, File, Finish };
enum class FaultAction {
  Error,  // answer with MsgError "fault injected at <stage>"
  Close,  // close the connection without answering
  Stall,  // stop answering; the connection stays open until the client (or
          // the idle timeout) ends it
};

// A testing aid: deliberate misbehaviour for the client's tests.
struct Faults {
  std::map<FaultStage, FaultAction> at;
  bool refuse_password = false;     // every hello gets "invalid password"
  std::set<std::string> ack_fail;   // these files are received but not stored
  bool summary_fail = false;        // the summary reports success false

  bool empty() const { return at.empty() && !refuse_password && ack_fail.empty() && !summary_fail; }
};

// Parses one --fault value: "STAGE:ACTION" (stages hello, manifest, file,
// finish; actions error, close, stall), "refuse-password", "ack-fail:PATH"
// or "summary-fail".
Status ParseFault(std::string_view spec, Faults* faults);

struct SessionConfig {
  std::string password;
  std::string sync_key;   // when set, a hello for another key is refused
  std::string host_name;  // sent in the authentication reply
  // Generous: the client hashes a whole file before it sends its header.
  std::chrono::milliseconds idle_timeout{600'000};
  MirrorLimits limits;
  Faults faults;
};

// What became of one push.
struct PushReport {
  bool authenticated = false;
  bool finished = false;            // a summary was sent
  protocol::SummaryMessage summary; // as sent, when finished
  std::string client_name;          // from the hello, for the log
  std::optional<Error> error;       // why the push ended early
};

// Serves one push over `stream`. Returns when the push is over; the caller
// closes the stream. Never throws.
PushReport ServePush(Stream& stream, const TargetDir& target, const SessionConfig& config);

// Compares two texts in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace nimbrel::host
