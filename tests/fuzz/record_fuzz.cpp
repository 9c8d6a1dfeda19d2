// Decodes arbitrary JSON into every record type; whatever decodes must
// survive a write-and-read round trip unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/protocol.h"

using namespace nimbrel;
using namespace nimbrel::protocol;

namespace {

// A value that does not decode as Record is skipped. One that decodes is encoded compactly, parsed
// again and decoded into a fresh record, and the second encoding must match the first byte for
// byte, so any field lost or altered by the round trip aborts.
template <class Record>
void RoundTrip(const json::Value& v) {
  Record r;
  if (!FromJSON(v, &r)) return;
  const std::string once = json::Compact(ToJSON(r));
  auto again = json::Parse(once);
  if (!again) std::abort();
  Record r2;
  if (!FromJSON(*again, &r2)) std::abort();
  if (json::Compact(ToJSON(r2)) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Bytes that are not valid JSON end the input here. Every record type below is tried on the same
  // parsed value, whether or not an earlier type accepted it.
  auto v = json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  RoundTrip<HelloMessage>(*v);
  RoundTrip<AuthResponseMessage>(*v);
  RoundTrip<FileEntry>(*v);
  RoundTrip<ManifestMessage>(*v);
  RoundTrip<SyncPlanResponse>(*v);
  RoundTrip<FileHeaderMessage>(*v);
  RoundTrip<FileAckMessage>(*v);
  RoundTrip<FinishMessage>(*v);
  RoundTrip<SummaryMessage>(*v);
  RoundTrip<ErrorMessage>(*v);
  return 0;
}
