#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "crypto/crypto.h"
#include "protocol/localfile.h"
#include "test_files.h"
#include "test_stream.h"

namespace nimbrel::protocol {
namespace {

using testing::BytesStream;
using testing::MakePipe;

std::string Header(std::uint32_t length, std::uint8_t type) {
  return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                     static_cast<char>(length >> 8), static_cast<char>(length),
                     static_cast<char>(type)};
}

// Catches a reader that assumes whole frames per read, mixes up frames or
// drops an empty payload.
TEST(FrameTest, RoundTripOverFragmentingPipe) {
  auto [a, b] = MakePipe(/*max_read=*/3);
  const std::vector<Frame> frames = {
      {MsgHello, R"({"magic":"NIMBRL01"})"}, {MsgFinish, ""}, {0x42, std::string(70000, 'x')}};
  for (const auto& f : frames) ASSERT_TRUE(WriteFrame(*a, f.type, f.payload));
  for (const auto& want : frames) {
    auto got = ReadFrame(*b);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->type, want.type);
    EXPECT_EQ(got->payload, want.payload);
  }
}

#ifndef _WIN32
// Catches the same faults over a real kernel socket, with the writer on
// another thread.
TEST(FrameTest, RoundTripOverSocketPair) {
  auto [a, b] = testing::MakeSocketPair();
  ASSERT_TRUE(a && b);
  const std::string big = testing::PatternBytes(3 << 20);
  auto writer = std::async(std::launch::async, [&, &a = a] {
    return WriteFrame(*a, MsgManifest, big).ok() && WriteFrame(*a, MsgFinish, "{}").ok();
  });
  auto f1 = ReadFrame(*b);
  auto f2 = ReadFrame(*b);
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(writer.get());
  ASSERT_TRUE(f1 && f2);
  EXPECT_EQ(f1->payload, big);
  EXPECT_EQ(f2->type, MsgFinish);
}
#endif

// Catches a reader that buffers past its frame: the Host reads a file's raw
// bytes right after the header frame from the same stream.
TEST(FrameTest, ReadsNothingBeyondTheFrame) {
  BytesStream s(Header(3, MsgFileHeader) + "{}" + "RAWBYTES");
  auto f = ReadFrame(s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "{}");
  EXPECT_EQ(s.Consumed(), 7u);
}

// Catches wrong header layout: big-endian length counting the type byte,
// header and payload as two writes, no payload write when empty.
TEST(FrameTest, WriteLayout) {
  auto [a, b] = MakePipe();
  ASSERT_TRUE(WriteFrame(*a, MsgSyncPlan, "abc"));
  ASSERT_TRUE(WriteFrame(*a, MsgFinish, ""));
  EXPECT_EQ(a->Writes(), (std::vector<std::size_t>{5, 3, 5}));
  std::string raw(13, '\0');
  ASSERT_TRUE(ReadFull(*b, raw.data(), raw.size()));
  EXPECT_EQ(raw, Header(4, MsgSyncPlan) + "abc" + Header(1, MsgFinish));
}

// Catches a writer that sends a frame every reader refuses, or whose length
// wraps around 32 bits, instead of failing before the first byte.
TEST(FrameTest, WriterRefusesOversizedPayloadBeforeSending) {
  auto [a, b] = MakePipe();
  std::string payload(MaxPayloadSize + 1, 'x');
  auto s = WriteFrame(*a, MsgManifest, payload);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "frame payload of 67108864 bytes exceeds max allowed 67108863");
  EXPECT_EQ(a->Pending(), 0u);
  payload.pop_back();
  ASSERT_TRUE(WriteFrame(*a, MsgManifest, payload));
  auto f = ReadFrame(*b);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->payload.size(), MaxPayloadSize);
}

// Catches wrong texts or identities for broken frames, and a reader that
// reads a payload it has already refused.
TEST(FrameTest, ReadFailures) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
    std::size_t consumed;
  };
  const Case cases[] = {
      {"empty stream", "", "EOF", 0},
      {"short header", std::string("\0\0\0", 3), "unexpected EOF", 3},
      {"length zero", Header(0, 1) + "xx", "invalid frame size: less than 1", 5},
      {"too long", Header(MaxFrameSize + 1, 1) + "xx",
       "frame size 67108865 exceeds max allowed 67108864", 5},
      {"payload missing", Header(10, 1), "EOF", 5},
      {"payload short", Header(10, 1) + "abc", "unexpected EOF", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BytesStream s(c.bytes, 2);
    auto f = ReadFrame(s);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Message(), c.message);
    EXPECT_EQ(s.Consumed(), c.consumed);
  }
  BytesStream eof("");
  EXPECT_TRUE(ReadFrame(eof).error().Is(ErrEOF));
}

// Catches an off-by-one at the limit: a length of exactly MaxFrameSize is
// a valid frame.
TEST(FrameTest, AcceptsLengthAtLimit) {
  BytesStream s(Header(MaxFrameSize, 9) + std::string(MaxPayloadSize, 'p'));
  auto f = ReadFrame(s);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->payload.size(), MaxPayloadSize);
}

// Catches wrong precedence or texts when the answer is not the record asked for.
TEST(ReadJSONTest, Failures) {
  struct Case {
    const char* name;
    std::uint8_t type;
    std::string payload;
    std::string message;  // exact, or prefix when it ends in ": "
  };
  const Case cases[] = {
      {"remote error", MsgError, R"({"message":"disk full"})", "remote error: disk full"},
      {"remote error not JSON", MsgError, "garbage", "remote error: "},
      {"remote error key case", MsgError, R"({"MESSAGE":"x"})", "remote error: x"},
      {"wrong type", MsgSummary, "{}", "unexpected message type 0x08, expected 0x04"},
      {"empty payload", MsgSyncPlan, "", "failed to unmarshal JSON: "},
      {"not JSON", MsgSyncPlan, "{", "failed to unmarshal JSON: "},
      {"wrong field type", MsgSyncPlan, R"({"files_to_download":"a"})", "failed to unmarshal JSON: "},
      {"wrong element type", MsgSyncPlan, R"({"files_to_download":[1]})", "failed to unmarshal JSON: "},
      {"fraction for integer", MsgSyncPlan, R"({"up_to_date_count":1.5})", "failed to unmarshal JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BytesStream s(Header(static_cast<std::uint32_t>(c.payload.size() + 1), c.type) + c.payload);
    SyncPlanResponse plan;
    plan.UpToDateCount = 7;
    auto st = ReadJSON(s, MsgSyncPlan, &plan);
    ASSERT_FALSE(st);
    if (c.message.ends_with(": ") && c.message != "remote error: ") {
      EXPECT_TRUE(st.error().Message().starts_with(c.message)) << st.error().Message();
      EXPECT_GT(st.error().Message().size(), c.message.size());
    } else {
      EXPECT_EQ(st.error().Message(), c.message);
    }
    EXPECT_EQ(plan.UpToDateCount, 7) << "record changed by a failed read";
  }
}

// Catches keys matched by exact case only, unknown keys refused, or absent
// keys not left at zero.
TEST(ReadJSONTest, LenientKeys) {
  const std::string payload =
      R"({"Files_To_Download":["a","b/c"],"extra":{"x":1},"UP_TO_DATE_COUNT":3,"dirs_to_create":null})";
  BytesStream s(Header(static_cast<std::uint32_t>(payload.size() + 1), MsgSyncPlan) + payload);
  SyncPlanResponse plan;
  ASSERT_TRUE(ReadJSON(s, MsgSyncPlan, &plan));
  EXPECT_EQ(plan.FilesToDownload, (std::vector<std::string>{"a", "b/c"}));
  EXPECT_EQ(plan.UpToDateCount, 3);
  EXPECT_TRUE(plan.DirsToCreate.empty());
  EXPECT_EQ(plan.TotalBytesNeed, 0);
}

// Catches members out of order, "omitted when empty" fields written empty,
// or always-written fields left out.
TEST(RecordTest, ExactJSON) {
  ManifestMessage m;
  m.Files.push_back({"a/b.txt", 5, -1, ""});
  m.Directories = {"a"};
  m.TotalBytes = 5;
  SummaryMessage sum;
  sum.FilesCreated = 2;
  sum.BytesTransfer = 1LL << 40;
  sum.DurationSeconds = 1.5;
  const std::pair<json::Value, std::string> cases[] = {
      {ToJSON(HelloMessage{"NIMBRL01", 1, "PC<1>", "KEY", "ab"}),
       R"({"magic":"NIMBRL01","version":1,"client_name":"PC\u003c1\u003e","sync_key":"KEY","auth_proof":"ab"})"},
      {ToJSON(AuthResponseMessage{}), R"({"success":false})"},
      {ToJSON(AuthResponseMessage{true, "e", "T", "H"}),
       R"({"success":true,"error_message":"e","target_folder":"T","host_name":"H"})"},
      {ToJSON(ManifestMessage{}), R"({"files":[],"directories":[],"total_bytes":0})"},
      {ToJSON(m),
       R"({"files":[{"rel_path":"a/b.txt","size":5,"mod_time":-1,"hash":""}],"directories":["a"],"total_bytes":5})"},
      {ToJSON(SyncPlanResponse{}),
       R"({"files_to_download":[],"files_to_delete":[],"dirs_to_delete":[],"dirs_to_create":[],"up_to_date_count":0,"total_bytes_need":0})"},
      {ToJSON(FileHeaderMessage{"x", 0, 0, ""}), R"({"rel_path":"x","size":0,"mod_time":0,"hash":""})"},
      {ToJSON(FileAckMessage{"x", true, ""}), R"({"rel_path":"x","success":true})"},
      {ToJSON(FileAckMessage{"x", false, "no"}), R"({"rel_path":"x","success":false,"error":"no"})"},
      {ToJSON(FinishMessage{3}), R"({"files_sent":3})"},
      {ToJSON(sum),
       R"({"success":false,"files_created":2,"files_updated":0,"files_deleted":0,"dirs_deleted":0,"files_up_to_date":0,"bytes_transferred":1099511627776,"duration_seconds":1.5})"},
      {ToJSON(ErrorMessage{"m"}), R"({"message":"m"})"},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(json::Compact(value), want);
  }
}

// Catches a field lost or renamed between writer and reader.
TEST(RecordTest, RoundTripThroughFrames) {
  auto [a, b] = MakePipe();
  HelloMessage hello{"NIMBRL01", 1, "Desk", "K-1", std::string(64, 'f')};
  ManifestMessage m;
  m.Files = {{"x.txt", 1, 1700000000123456789, ""}, {"d/y", INT64_MAX, INT64_MIN, ""}};
  m.Directories = {"d"};
  m.TotalBytes = 42;
  SummaryMessage sum{true, "", 1, 2, 3, 4, 5, 6, 0.25};
  ASSERT_TRUE(WriteJSON(*a, MsgHello, hello));
  ASSERT_TRUE(WriteJSON(*a, MsgManifest, m));
  ASSERT_TRUE(WriteJSON(*a, MsgSummary, sum));
  HelloMessage h2;
  ManifestMessage m2;
  SummaryMessage s2;
  ASSERT_TRUE(ReadJSON(*b, MsgHello, &h2));
  ASSERT_TRUE(ReadJSON(*b, MsgManifest, &m2));
  ASSERT_TRUE(ReadJSON(*b, MsgSummary, &s2));
  EXPECT_EQ(json::Compact(ToJSON(h2)), json::Compact(ToJSON(hello)));
  EXPECT_EQ(json::Compact(ToJSON(m2)), json::Compact(ToJSON(m)));
  EXPECT_EQ(json::Compact(ToJSON(s2)), json::Compact(ToJSON(sum)));
}

// Catches a wrong tag, key/message swapped or a separator in the MAC input.
TEST(AuthProofTest, KnownValues) {
  EXPECT_EQ(ComputeAuthProof("secret", "PC1"),
            "8da090152967c97758c1b43562ce0802b2110e7c468d19b09e26b9be3b258688");
  EXPECT_EQ(ComputeAuthProof("", "Client-PC"),
            "69fdfeaa2505c381ddd97bd0b0fb2d6b2f14982a174e538cb3ea5314fb6d7535");
  EXPECT_NE(ComputeAuthProof("secret", "PC2"), ComputeAuthProof("secret", "PC1"));
}

// Catches deviations from the protocol form of relative paths.
TEST(PathTest, NormalizePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"a\\b\\..\\c", "a/c"}, {"\\x\\y", "x/y"},   {".", "."},         {"", "."},
      {"a//b/./c/", "a/b/c"}, {"..\\a", "../a"},   {"./a", "a"},       {"a/b", "a/b"},
      {"x/../../y", "../y"},  {"C:\\a\\b", "C:/a/b"}, {"..notes", "..notes"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(NormalizePath(in), want);
  }
}

// Catches a path that can leave its folder being accepted, or a harmless
// name with ".." in it being refused.
TEST(PathTest, IsPathSafe) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},        {"   ", false},      {".", false},         {"..", false},
      {"/a", false},      {"\\a", false},      {"C:\\a", false},     {"C:a", false},
      {"a/..", false},    {"a/../../b", false}, {"x/../../y", false}, {"\\\\srv\\share\\x", false},
      {"../a", false},    {"a/../..", false},  {std::string("a\0b", 3), false},
      {"a", true},        {"a/b", true},       {"a/../b", true},     {"a..b", true},
      {"..notes", true},  {" a.txt ", true},   {"docs/..notes", true}, {"a\\b", true},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(testing::PrintablePath(in));
    EXPECT_EQ(IsPathSafe(in), want);
  }
}

// Catches a file named "..notes" in the folder being refused, and escapes
// being let through.
TEST(PathTest, ResolveSafePath) {
  testing::TempDir dir;
  auto base = AbsolutePath(dir.path());
  ASSERT_TRUE(base);
  const std::string sep(1, kLocalSeparator);
  const std::pair<std::string, std::string> ok[] = {
      {"..notes", *base + sep + "..notes"},
      {"docs/..notes", *base + sep + "docs" + sep + "..notes"},
      {"sub/file.txt", *base + sep + "sub" + sep + "file.txt"},
      {"sub\\file.txt", *base + sep + "sub" + sep + "file.txt"},
      {" a.txt ", *base + sep + " a.txt "},
      {"a/../b", *base + sep + "b"},
  };
  for (const auto& [rel, want] : ok) {
    SCOPED_TRACE(rel);
    auto r = ResolveSafePath(dir.path(), rel);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, want);
  }
  const std::pair<std::string, std::string> bad[] = {
      {"../outside.txt", "unsafe relative path detected: \"../outside.txt\""},
      {"", "unsafe relative path detected: \"\""},
      {"a\\..\\..\\b", "unsafe relative path detected: \"a\\\\..\\\\..\\\\b\""},
  };
  for (const auto& [rel, want] : bad) {
    SCOPED_TRACE(rel);
    auto r = ResolveSafePath(dir.path(), rel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), want);
  }
}

// Catches a wrong digest, a hash of only part of the file, or an error
// swallowed for a missing file.
TEST(HashFileTest, HashesWholeContent) {
  testing::TempDir dir;
  const std::string big = testing::PatternBytes(5 * 1024 * 1024 + 123);
  ASSERT_TRUE(testing::WriteFile(dir / "empty", ""));
  ASSERT_TRUE(testing::WriteFile(dir / "big", big));
  auto e = HashFile(dir / "empty");
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(*e, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto b = HashFile(dir / "big");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, crypto::HexLower(crypto::Sha256Of(big)));
  EXPECT_FALSE(HashFile(dir / "missing"));
}

// Catches the 260-character limit of plain Windows paths leaking through.
TEST(HashFileTest, LongPath) {
  testing::TempDir dir;
  std::string rel;
  for (int i = 0; i < 6; ++i) {
    rel += (i ? "/" : "") + std::string(60, static_cast<char>('a' + i));
    ASSERT_TRUE(testing::MakeDir(dir / rel));
  }
  const std::string file = dir / (rel + "/f.txt");
  ASSERT_GT(file.size(), 300u);
  ASSERT_TRUE(testing::WriteFile(file, "hello"));
  auto h = HashFile(file);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(*h, crypto::HexLower(crypto::Sha256Of("hello")));
}

}  // namespace
}  // namespace nimbrel::protocol
