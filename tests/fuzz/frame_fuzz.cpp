// Reads frames from arbitrary bytes until the stream fails, decoding each
// as the record its type code names. Checks that a frame never claims more
// bytes than were consumed and that nothing is read beyond a frame.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../protocol/test_stream.h"
#include "protocol/protocol.h"

using namespace nimbrel;
using namespace nimbrel::protocol;

namespace {

template <class Record>
void Decode(const Frame& f, std::uint8_t type) {
  Record r;
  (void)DecodeRecord(f, type, &r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks how many bytes a read may return, so reassembly
  // across short reads is exercised too.
  if (size == 0) return 0;
  const std::size_t max_read = 1 + data[0] % 16;
  testing::BytesStream s(std::string(reinterpret_cast<const char*>(data + 1), size - 1), max_read);
  std::size_t consumed = 0;
  for (int i = 0; i < 64; ++i) {
    auto f = ReadFrame(s);
    if (!f) break;
    consumed += 5 + f->payload.size();
    if (consumed != s.Consumed()) std::abort();
    switch (f->type) {
      case MsgHello: Decode<HelloMessage>(*f, MsgHello); break;
      case MsgAuthResponse: Decode<AuthResponseMessage>(*f, MsgAuthResponse); break;
      case MsgManifest: Decode<ManifestMessage>(*f, MsgManifest); break;
      case MsgSyncPlan: Decode<SyncPlanResponse>(*f, MsgSyncPlan); break;
      case MsgFileHeader: Decode<FileHeaderMessage>(*f, MsgFileHeader); break;
      case MsgFileAck: Decode<FileAckMessage>(*f, MsgFileAck); break;
      case MsgFinish: Decode<FinishMessage>(*f, MsgFinish); break;
      case MsgSummary: Decode<SummaryMessage>(*f, MsgSummary); break;
      default: Decode<SyncPlanResponse>(*f, MsgSyncPlan); break;  // error or unexpected type
    }
  }
  return 0;
}
