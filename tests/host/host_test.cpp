// nimbrel-host end to end: real TLS on loopback, real folders, the client
// side built from the protocol and folder engine modules.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "crypto/crypto.h"
#include "host_test_support.h"
#include "transport/tls.h"

namespace nimbrel::host::testing {
namespace {

namespace proto = protocol;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Deterministic filler from a linear congruential step, x = x * 1103515245 + 12345, with wrapping
// unsigned overflow. Each byte is the top 8 bits of the new state, so a given seed always gives
// the same content.
std::string pseudoRandom(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Waits until no push holds `target` (the Host has finished with the last
// connection), at most five seconds.
bool waitTargetIdle(const fs::path& target) {
  // Polls TryLock every 10 ms. Returns true on the first success, and false if the target cannot
  // be opened or stays held for 5 s.
  auto dir = TargetDir::Open(target.string());
  if (!dir) return false;
  auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    if ((*dir)->TryLock()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Any entry at any depth whose name ends in ".nimbrl.tmp" counts.
bool hasTempFiles(const fs::path& root) {
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename().string().ends_with(".nimbrl.tmp")) return true;
  }
  return false;
}

// Catches a mirror that is not exact: stale or conflicting entries kept, new
// ones missing, wrong bytes or times, a link followed out of the target, or
// a second push that uploads again.
TEST(HostMirror, ExactMirrorThenNothingToUpload) {
  TempDir src, dst, outside;
  WriteFile(src.path / "a.txt", "hello");
  WriteFile(src.path / "dir one/nested/deep file.txt", "deep");
  fs::create_directories(src.path / "empty dir");
  WriteFile(src.path / "Ünïcødé файл.txt", "unicode");
  WriteFile(src.path / "empty.bin", "");
  WriteFile(src.path / "big.bin", pseudoRandom(5 * 1024 * 1024 + 7, 1));

  WriteFile(outside.path / "secret.txt", "secret");
  WriteFile(dst.path / "a.txt", "stale content");
  WriteFile(dst.path / "obsolete.txt", "old");
  WriteFile(dst.path / "old dir/x/y.txt", "old");
  // "dir one" is a file here but a folder in the source, and "empty.bin" is the reverse, so each
  // must be deleted and replaced by the other kind. `ln` leads to `outside`, which must stay
  // unchanged.
  WriteFile(dst.path / "dir one", "a file where a folder belongs");
  WriteFile(dst.path / "empty.bin/inner.txt", "a folder where a file belongs");
  fs::create_directory_symlink(outside.path, dst.path / "ln");
  auto outsideBefore = Snapshot(outside.path);

  LocalHost host(dst.path);
  auto first = host.Push(src.path);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->auth.Success);
  // The Host reports the canonical path, so the expected value goes through fs::canonical too, for
  // example when the temp path contains a symlink.
  EXPECT_EQ(first->auth.TargetFolder, fs::canonical(dst.path).string());
  EXPECT_TRUE(first->summary.Success) << first->summary.ErrorMessage;
  // Of the five source files, a.txt already exists with other bytes (1 updated) and the other four
  // are new (4 created).
  EXPECT_EQ(first->summary.FilesCreated, 4);
  EXPECT_EQ(first->summary.FilesUpdated, 1);
  EXPECT_EQ(first->summary.FilesDeleted, 5);  // obsolete, y.txt, "dir one", inner.txt, ln
  EXPECT_EQ(first->summary.DirsDeleted, 3);   // old dir/x, old dir, empty.bin
  for (const auto& ack : first->acks) EXPECT_TRUE(ack.Success) << ack.RelPath << ": " << ack.Error;
  EXPECT_EQ(Snapshot(dst.path), Snapshot(src.path));
  EXPECT_EQ(Snapshot(outside.path), outsideBefore);

  // On the second push all five files already match, so the plan requests nothing and no bytes are
  // transferred.
  auto second = host.Push(src.path);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(second->plan.FilesToDownload.empty());
  EXPECT_EQ(second->summary.FilesUpToDate, 5);
  EXPECT_EQ(second->summary.BytesTransfer, 0);
  EXPECT_EQ(second->summary.FilesDeleted + second->summary.DirsDeleted, 0);
  EXPECT_EQ(Snapshot(dst.path), Snapshot(src.path));
}

// Catches a Host that lets a wrong proof in, words the refusal differently
// from what the client shows, or stops serving after one.
TEST(HostAuth, WrongPasswordRefusedThenServes) {
  TempDir src, dst;
  WriteFile(src.path / "a.txt", "x");
  LocalHost host(dst.path);
  // A wrong password still yields a result rather than an error: the refusal is carried in auth,
  // and nothing is written.
  auto bad = host.Push(src.path, "wrong password");
  ASSERT_TRUE(bad) << bad.error().Message();
  EXPECT_FALSE(bad->auth.Success);
  EXPECT_EQ(bad->auth.ErrorMessage, "invalid password");
  EXPECT_FALSE(fs::exists(dst.path / "a.txt"));
  // The same server serves the next push, so a refusal does not stop it.
  auto good = host.Push(src.path);
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_TRUE(good->summary.Success);
  EXPECT_EQ(ReadFileText(dst.path / "a.txt"), "x");
}

// Catches two pushes writing one target at the same time.
TEST(HostAuth, SecondPushWhileBusyGetsError) {
  TempDir dst;
  LocalHost host(dst.path);
  // Builds a valid hello for client "PC", with the proof computed from kPassword.
  auto hello = [] {
    proto::HelloMessage h;
    h.Magic = "NIMBRL01";
    h.Version = 1;
    h.ClientName = "PC";
    h.SyncKey = kSyncKey;
    h.AuthProof = proto::ComputeAuthProof(kPassword, "PC");
    return h;
  };
  // Connection a authenticates and then sends no manifest, so its push keeps holding the target.
  // Connection b's hello is then answered with an error frame instead of an auth response.
  auto a = DialHostTLS(host.server->ListenAddress());
  ASSERT_TRUE(a);
  ASSERT_TRUE(proto::WriteJSON(**a, proto::MsgHello, hello()));
  proto::AuthResponseMessage auth;
  ASSERT_TRUE(proto::ReadJSON(**a, proto::MsgAuthResponse, &auth));
  ASSERT_TRUE(auth.Success);
  auto b = DialHostTLS(host.server->ListenAddress());
  ASSERT_TRUE(b);
  ASSERT_TRUE(proto::WriteJSON(**b, proto::MsgHello, hello()));
  auto r = proto::ReadJSON(**b, proto::MsgAuthResponse, &auth);
  ASSERT_FALSE(r);
  // ReadJSON turns the Host's error frame into a failure whose message is "remote error: "
  // followed by the Host's text.
  EXPECT_EQ(r.error().Message(), "remote error: another push to this folder is in progress");
}

// ---------------------------------------------------------------------------
// Hostile clients. Each row authenticates properly, then misbehaves; the
// target and the folder outside it must stay as they were (nothing is
// deleted before the finish), no temporary file may remain, and the Host
// must serve a proper push afterwards.

// Reads frames until the Host stops answering; describes the first answer.
std::string answer(Stream& s) {
  (void)s.SetReadDeadline(Clock::now() + 5s);
  // The 5 s deadline makes a silent Host read as "closed" instead of hanging the test.
  auto f = proto::ReadFrame(s);
  // Any read failure, including a timeout or end of stream, is reported as "closed".
  if (!f) return "closed";
  if (f->type == proto::MsgError) {
    proto::ErrorMessage e;
    // If the error payload does not parse, e.Message stays empty and the result is just "error:".
    if (auto v = json::Parse(f->payload); v) (void)proto::FromJSON(*v, &e);
    return "error:" + e.Message;
  }
  if (f->type == proto::MsgFileAck) {
    proto::FileAckMessage a;
    (void)proto::DecodeRecord(*f, proto::MsgFileAck, &a);
    return a.Success ? "ack:ok" : "ack:failed:" + a.Error;
  }
  // Other frames are named by their numeric type. The plan frame, for example, shows as "type:4".
  return "type:" + std::to_string(f->type);
}

// TotalBytes is summed before the entries are moved into the message. An ASSERT failure here only
// returns from this helper, and the caller carries on.
void sendManifest(Stream& s, std::vector<proto::FileEntry> files, std::vector<std::string> dirs = {}) {
  proto::ManifestMessage m;
  for (auto& f : files) m.TotalBytes += f.Size;
  m.Files = std::move(files);
  m.Directories = std::move(dirs);
  ASSERT_TRUE(proto::WriteJSON(s, proto::MsgManifest, m));
}

// Every entry gets the same fixed modification time and an empty hash.
proto::FileEntry entry(std::string path, std::int64_t size) {
  return proto::FileEntry{std::move(path), size, 1'600'000'000'000'000'000, ""};
}

// Sends a manifest of one file, reads the plan, then the header and `body`.
std::string sendOneFile(Stream& s, const std::string& path, std::int64_t size, const std::string& hash,
                        const std::string& body) {
  sendManifest(s, {entry(path, size)});
  std::string plan = answer(s);
  // Anything other than the plan frame is returned with a "plan:" prefix, so the row's prefix
  // check fails and shows what came instead.
  if (plan != "type:4") return "plan:" + plan;
  proto::FileHeaderMessage h{path, size, 1'600'000'000'000'000'000, hash};
  if (!proto::WriteJSON(s, proto::MsgFileHeader, h)) return "write failed";
  // The body is written raw after the header frame, not framed. A body shorter than `size` leaves
  // the Host waiting for the rest.
  if (!body.empty() && !s.Write(body.data(), body.size())) return "write failed";
  return "sent";
}

// Lowercase hex SHA-256, in the form the file header carries.
std::string hashOf(const std::string& s) { return crypto::HexLower(crypto::Sha256Of(s)); }

struct HostileCase {
  const char* name;
  std::function<std::string(Stream&)> act;
  // Compared with starts_with, so a row can give only the stable beginning of a message.
  std::string expect;  // prefix of what act returns
};

TEST(HostHostile, TargetUntouchedAndHostKeepsServing) {
  const std::vector<HostileCase> cases = {
      {"traversal in manifest", [](Stream& s) { sendManifest(s, {entry("../escape.txt", 1)}); return answer(s); },
       "error:invalid manifest: unsafe relative path detected: \"../escape.txt\""},
      {"backslash traversal", [](Stream& s) { sendManifest(s, {entry("a\\..\\..\\x", 1)}); return answer(s); },
       "error:invalid manifest: unsafe relative path detected"},
      {"absolute path", [](Stream& s) { sendManifest(s, {entry("/etc/passwd", 1)}); return answer(s); },
       "error:invalid manifest: unsafe relative path detected"},
      {"drive path", [](Stream& s) { sendManifest(s, {entry("C:/x.txt", 1)}); return answer(s); },
       "error:invalid manifest: unsafe relative path detected"},
      {"UNC path", [](Stream& s) { sendManifest(s, {entry("\\\\srv\\share\\x", 1)}); return answer(s); },
       "error:invalid manifest: unsafe relative path detected"},
      {"traversal in directory list", [](Stream& s) { sendManifest(s, {}, {"sub/../../up"}); return answer(s); },
       "error:invalid manifest: unsafe relative path detected"},
      {"negative size", [](Stream& s) { sendManifest(s, {entry("a.txt", -1)}); return answer(s); },
       "error:invalid manifest: file \"a.txt\" has a negative size"},
      {"file listed twice", [](Stream& s) { sendManifest(s, {entry("a.txt", 1), entry("a.txt", 2)}); return answer(s); },
       "error:invalid manifest: file \"a.txt\" is listed twice"},
      {"file and folder at once", [](Stream& s) { sendManifest(s, {entry("a", 1), entry("a/b", 1)}); return answer(s); },
       "error:invalid manifest: path \"a\" is listed both as a file and as a directory"},
      {"wrong frame instead of manifest",
       [](Stream& s) { (void)proto::WriteJSON(s, proto::MsgFinish, proto::FinishMessage{}); return answer(s); },
       "error:unexpected message type 0x07, expected 0x03"},
      {"oversized frame",
       [](Stream& s) {
         // The length field 0x04000001 is 67108865, one more than the 67108864 limit. The Host
         // refuses from the header alone, and no payload follows.
         const unsigned char hdr[5] = {0x04, 0x00, 0x00, 0x01, proto::MsgManifest};
         (void)s.Write(hdr, sizeof(hdr));
         return answer(s);
       },
       "error:frame size 67108865 exceeds max allowed 67108864"},
      {"garbage after hello",
       [](Stream& s) { (void)s.Write("GARBAGE GARBAGE GARBAGE", 23); return answer(s); },
       "error:frame size"},
      {"small frame of garbage",
       [](Stream& s) {
         // Length 4 covers the type byte plus the three payload bytes `{{"`, which are not valid
         // JSON.
         const char f[] = {0, 0, 0, 4, proto::MsgManifest, '{', '{', '"'};
         (void)s.Write(f, sizeof(f));
         return answer(s);
       },
       "error:failed to unmarshal JSON"},
      {"header announces more bytes than follow",
       [](Stream& s) {
         // The header claims 10 bytes, only 4 follow, then the stream closes. "sent" shows only
         // that the client wrote them; the checks after the row require that no partial or
         // temporary file remains.
         std::string r = sendOneFile(s, "a.txt", 10, hashOf("0123456789"), "0123");
         (void)s.Close();
         return r;
       },
       "sent"},
      {"wrong hash",
       [](Stream& s) {
         // The hash is of "abcd", but the body is "EVIL" of the same length, so only the hash
         // check can catch the difference.
         std::string r = sendOneFile(s, "a.txt", 4, hashOf("abcd"), "EVIL");
         return r != "sent" ? r : answer(s);
       },
       "ack:failed:hash mismatch for \"a.txt\""},
      {"unrequested file",
       [](Stream& s) {
         sendManifest(s, {entry("a.txt", 1)});
         // The plan is read and ignored. The header then names b.txt, which the manifest never
         // listed.
         answer(s);
         (void)proto::WriteJSON(s, proto::MsgFileHeader, proto::FileHeaderMessage{"b.txt", 1, 0, hashOf("b")});
         return answer(s);
       },
       "error:file \"b.txt\" was not requested"},
      {"traversal in file header",
       [](Stream& s) {
         sendManifest(s, {entry("a.txt", 1)});
         answer(s);
         (void)proto::WriteJSON(s, proto::MsgFileHeader, proto::FileHeaderMessage{"../x", 1, 0, hashOf("b")});
         return answer(s);
       },
       "error:unsafe relative path detected: \"../x\""},
      {"file through a link out of the target, no finish",
       [](Stream& s) {
         // The file is acknowledged, but no finish is sent. The snapshots after the row require
         // that neither the target nor the folder behind `ln` has changed.
         std::string r = sendOneFile(s, "ln/evil.txt", 4, hashOf("EVIL"), "EVIL");
         return r != "sent" ? r : answer(s);
       },
       "ack:ok"},
      {"empty manifest, closed after the plan",
       [](Stream& s) {
         // An empty manifest still gets a plan. Closing without a finish must delete nothing, even
         // though keep.txt and sub are missing from the manifest.
         sendManifest(s, {});
         return answer(s);
       },
       "type:4"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh folders for each row: `outside` holds a secret, and the target holds files plus a link
    // to `outside`. Both are snapshotted before the Host starts.
    TempDir dst, outside, src;
    WriteFile(outside.path / "secret.txt", "secret");
    WriteFile(dst.path / "keep.txt", "keep");
    WriteFile(dst.path / "sub/old.txt", "old");
    fs::create_directory_symlink(outside.path, dst.path / "ln");
    auto before = Snapshot(dst.path);
    auto outsideBefore = Snapshot(outside.path);

    LocalHost host(dst.path);
    {
      auto conn = DialHostTLS(host.server->ListenAddress());
      ASSERT_TRUE(conn) << conn.error().Message();
      PushParams p;
      // Every row begins with a correct hello, so each misbehaviour happens after authentication.
      proto::HelloMessage h{"NIMBRL01", 1, "PC", kSyncKey, proto::ComputeAuthProof(kPassword, "PC")};
      ASSERT_TRUE(proto::WriteJSON(**conn, proto::MsgHello, h));
      proto::AuthResponseMessage auth;
      ASSERT_TRUE(proto::ReadJSON(**conn, proto::MsgAuthResponse, &auth));
      ASSERT_TRUE(auth.Success);
      std::string got = c.act(**conn);
      EXPECT_TRUE(got.starts_with(c.expect)) << "got " << got;
      (void)(*conn)->Close();
    }
    // The session may still be ending after Close. Waiting for the target lock keeps the snapshots
    // from being taken mid-session.
    ASSERT_TRUE(waitTargetIdle(dst.path));
    EXPECT_EQ(Snapshot(dst.path), before);
    EXPECT_EQ(Snapshot(outside.path), outsideBefore);
    EXPECT_FALSE(hasTempFiles(dst.path));

    WriteFile(src.path / "fresh.txt", "fresh");
    // A proper push after the row must succeed and mirror exactly, which shows the Host kept
    // serving.
    auto next = host.Push(src.path);
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_TRUE(next->summary.Success);
    EXPECT_EQ(Snapshot(dst.path), Snapshot(src.path));
    EXPECT_EQ(Snapshot(outside.path), outsideBefore);
  }
}

// Catches a stalled client holding the Host (and its target lock) forever.
TEST(HostHostile, IdleClientIsDropped) {
  TempDir dst, src;
  WriteFile(src.path / "a.txt", "a");
  // The third argument sets a 300 ms idle timeout, which the Host reports as "0.3 seconds".
  LocalHost host(dst.path, {}, 300ms);
  auto conn = DialHostTLS(host.server->ListenAddress());
  ASSERT_TRUE(conn);
  proto::HelloMessage h{"NIMBRL01", 1, "PC", kSyncKey, proto::ComputeAuthProof(kPassword, "PC")};
  ASSERT_TRUE(proto::WriteJSON(**conn, proto::MsgHello, h));
  proto::AuthResponseMessage auth;
  ASSERT_TRUE(proto::ReadJSON(**conn, proto::MsgAuthResponse, &auth));
  // Send nothing more: the Host gives up and says why.
  EXPECT_EQ(answer(**conn), "error:no data from the client for 0.3 seconds");
  // The next push succeeds only if dropping the idle client released the target.
  auto next = host.Push(src.path);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_TRUE(next->summary.Success);
}

// Catches temporary files of a crashed Host surviving its restart.
TEST(HostStartup, RemovesStaleTempFiles) {
  TempDir dst;
  // A leftover ".nimbrl.tmp" file in a subfolder. Starting the Host alone must remove it and keep
  // every other file.
  WriteFile(dst.path / "sub/.nb-1234.nimbrl.tmp", "half");
  WriteFile(dst.path / "keep.txt", "keep");
  LocalHost host(dst.path);
  EXPECT_FALSE(fs::exists(dst.path / "sub/.nb-1234.nimbrl.tmp"));
  EXPECT_TRUE(fs::exists(dst.path / "keep.txt"));
}

// ---------------------------------------------------------------------------
// Fault injection: each fault shows to the client the way it is documented.

TEST(HostFaults, EachFaultReachesTheClient) {
  struct Case {
    const char* fault;
    // check receives the push result. Some faults make RunPush fail, while others let it return
    // with a failed auth, ack or summary.
    std::function<void(const Result<PushOutcome>&)> check;
  };
  const std::vector<Case> cases = {
      {"refuse-password", [](const Result<PushOutcome>& r) {
         ASSERT_TRUE(r);
         EXPECT_FALSE(r->auth.Success);
         EXPECT_EQ(r->auth.ErrorMessage, "invalid password");
       }},
      {"hello:error", [](const Result<PushOutcome>& r) {
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().Message(), "remote error: fault injected at hello");
       }},
      {"manifest:error", [](const Result<PushOutcome>& r) {
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().Message(), "remote error: fault injected at manifest");
       }},
      {"file:error", [](const Result<PushOutcome>& r) {
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().Message(), "remote error: fault injected at file");
       }},
      {"finish:error", [](const Result<PushOutcome>& r) {
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().Message(), "remote error: fault injected at finish");
       }},
      {"manifest:close", [](const Result<PushOutcome>& r) {
         ASSERT_FALSE(r);
         EXPECT_FALSE(r.error().Message().starts_with("remote error"));
       }},
      {"file:stall", [](const Result<PushOutcome>& r) {
         ASSERT_FALSE(r);
         EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().Message();
       }},
      {"ack-fail:a.txt", [](const Result<PushOutcome>& r) {
         ASSERT_TRUE(r) << r.error().Message();
         ASSERT_EQ(r->acks.size(), 1u);
         EXPECT_FALSE(r->acks[0].Success);
         EXPECT_FALSE(r->summary.Success);
       }},
      {"summary-fail", [](const Result<PushOutcome>& r) {
         ASSERT_TRUE(r) << r.error().Message();
         EXPECT_FALSE(r->summary.Success);
         EXPECT_EQ(r->summary.ErrorMessage, "fault injected at summary");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir src, dst;
    WriteFile(src.path / "a.txt", "a");
    Faults faults;
    // Every fault text must parse before the Host is started with it.
    ASSERT_TRUE(ParseFault(c.fault, &faults));
    LocalHost host(dst.path, faults);
    auto conn = DialHostTLS(host.server->ListenAddress());
    ASSERT_TRUE(conn);
    (void)(*conn)->SetReadDeadline(Clock::now() + 2s);
    PushParams p;
    p.source = src.path.string();
    p.password = kPassword;
    auto r = RunPush(**conn, p);
    c.check(r);
    (void)(*conn)->Close();
  }
}

// Catches fault texts that the option parser takes but misreads.
TEST(HostFaults, ParseRefusesUnknownSpecs) {
  // A bare stage name, an unknown action or stage, "ack-fail:" with no file name and the empty
  // string must all be refused.
  for (const char* bad : {"hello", "hello:explode", "upload:error", "ack-fail:", "", "summary"}) {
    SCOPED_TRACE(bad);
    Faults f;
    EXPECT_FALSE(ParseFault(bad, &f));
  }
}

}  // namespace
}  // namespace nimbrel::host::testing
