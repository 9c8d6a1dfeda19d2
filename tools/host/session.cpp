/*
 * Serves one push from a client over an already secured stream. A Session reads the hello and
 * checks password and sync key, then takes the target's lock, reads and limits the manifest, plans
 * the mirror against the target's listing and sends the plan. It then receives the requested files
 * one at a time, each header followed by its content and answered with an acknowledgement, until
 * the finish message. At that point it deletes, creates folders, moves deferred files into place
 * and sends the summary. Every read and write gets a fresh idle deadline; protocol errors are sent
 * to the client as MsgError and end the push in its PushReport.
 */
#include "session.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/text.h"
#include "crypto/crypto.h"

namespace nimbrel::host {

namespace {

using Clock = std::chrono::steady_clock;
namespace proto = protocol;

// Content is received in chunks of this size, whatever the file's size.
constexpr std::size_t kChunk = 256 * 1024;
// A manifest's payload is read in steps of this size, so that a length field
// that lies does not reserve its whole size up front.
constexpr std::size_t kPayloadStep = 1024 * 1024;
// Depth of JSON nesting a manifest needs, with room to spare.
constexpr std::size_t kMaxJsonDepth = 16;

// The same names are used to parse --fault specs and to word fault messages, so the two cannot
// drift apart.
const char* stageName(FaultStage s) {
  switch (s) {
    case FaultStage::Hello: return "hello";
    case FaultStage::Manifest: return "manifest";
    case FaultStage::File: return "file";
    case FaultStage::Finish: return "finish";
  }
  return "?";
}

// Sync keys compare after trimming and upper-casing, so " abc-1 " matches "ABC-1".
std::string normalizeKey(std::string_view key) { return text::ToUpper(text::TrimSpace(key)); }

// Counts the values of a JSON text without building it, so that a manifest
// of millions of tiny values is refused before it is turned into a tree.
class JsonCounter : public nlohmann::json_sax<json::Value> {
 public:
  // Each scalar counts as one value, and so does each object and array when it opens; keys are not
  // counted. The first value over the limit, or nesting past kMaxJsonDepth, makes every callback
  // return false, which stops the parse.
  explicit JsonCounter(std::size_t max_values) : max_values_(max_values) {}
  bool null() override { return count(); }
  bool boolean(bool) override { return count(); }
  bool number_integer(number_integer_t) override { return count(); }
  bool number_unsigned(number_unsigned_t) override { return count(); }
  bool number_float(number_float_t, const string_t&) override { return count(); }
  bool string(string_t&) override { return count(); }
  bool binary(binary_t&) override { return count(); }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  // Refusing here only stops the counting pass; the message is left for the decode that follows.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;  // the real parse reports it
  }
  bool over_limit() const { return over_; }

 private:
  bool count() {
    if (++values_ > max_values_) over_ = true;
    return !over_;
  }
  bool enter() {
    if (++depth_ > kMaxJsonDepth) over_ = true;
    return count();
  }
  // Leaving is never refused; only opening can push the depth over the limit.
  bool leave() {
    --depth_;
    return true;
  }
  std::size_t max_values_;
  std::size_t values_ = 0;
  std::size_t depth_ = 0;
  bool over_ = false;
};

}  // namespace

// Unequal lengths return at once; for equal lengths every byte pair is visited and differences are
// ORed together, so the loop does not stop at the first mismatch.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Kept volatile so each iteration's update is actually performed, not reduced to an early exit.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// Adds one fault to `faults`: fixed words set flags, "ack-fail:" adds a path to a set, and
// STAGE:ACTION maps a stage to an action, a later spec for the same stage replacing the earlier
// one.
Status ParseFault(std::string_view spec, Faults* faults) {
  if (spec == "refuse-password") {
    faults->refuse_password = true;
    return Ok;
  }
  if (spec == "summary-fail") {
    faults->summary_fail = true;
    return Ok;
  }
  // Checked before the generic split at ":", otherwise "ack-fail:x" would be tried as stage
  // "ack-fail" and refused.
  if (spec.starts_with("ack-fail:")) {
    std::string path(spec.substr(9));
    if (path.empty()) return Error::New("fault ack-fail needs a path: ack-fail:PATH");
    faults->ack_fail.insert(std::move(path));
    return Ok;
  }
  auto colon = spec.find(':');
  if (colon != std::string_view::npos) {
    std::string_view stage = spec.substr(0, colon), action = spec.substr(colon + 1);
    std::optional<FaultStage> st;
    for (auto s : {FaultStage::Hello, FaultStage::Manifest, FaultStage::File, FaultStage::Finish}) {
      if (stage == stageName(s)) st = s;
    }
    std::optional<FaultAction> act;
    if (action == "error") act = FaultAction::Error;
    if (action == "close") act = FaultAction::Close;
    if (action == "stall") act = FaultAction::Stall;
    if (st && act) {
      // Both halves must be known, so "hello:boom" or "start:error" fall through to the error
      // below.
      faults->at[*st] = *act;
      return Ok;
    }
  }
  return Error::New("unknown fault " + text::Quote(spec) +
                    " (expected STAGE:ACTION with STAGE hello|manifest|file|finish and ACTION "
                    "error|close|stall, refuse-password, ack-fail:PATH or summary-fail)");
}

namespace {

// Lives for a single push; it keeps references to the stream, target and configuration, so all
// three must outlive Run.
class Session {
 public:
  Session(Stream& s, const TargetDir& target, const SessionConfig& cfg)
      : s_(s), target_(target), cfg_(cfg), started_(Clock::now()) {}

  // After hello and manifest, every frame is either a file header or the finish message; decode
  // refuses anything else.
  PushReport Run() {
    if (auto st = hello(); !st) return end(st.error());
    if (auto st = manifest(); !st) return end(st.error());
    for (;;) {
      auto f = readFrame(kSmallFrameLimit);
      if (!f) return end(f.error());
      if (f->type == proto::MsgFinish) {
        proto::FinishMessage fin;
        // The finish message's fields are not used; decoding only checks that it is well formed.
        if (auto st = decode(*f, proto::MsgFinish, &fin); !st) return end(st.error());
        if (auto st = finish(); !st) return end(st.error());
        return report_;
      }
      proto::FileHeaderMessage h;
      if (auto st = decode(*f, proto::MsgFileHeader, &h); !st) return end(st.error());
      if (auto st = receive(h); !st) return end(st.error());
    }
  }

 private:
  // Moves the report out, so a Session must not produce another report afterwards.
  PushReport end(const Error& e) {
    report_.error = e;
    return std::move(report_);
  }

  // Each call starts a new window, so idle_timeout limits the silence between operations, not the
  // length of the push.
  Deadline idle() const { return Clock::now() + cfg_.idle_timeout; }

  // Sends `message` as MsgError and returns it as the push's error.
  Error refuse(const std::string& message) {
    (void)s_.SetWriteDeadline(idle());
    (void)proto::WriteJSON(s_, proto::MsgError, proto::ErrorMessage{message});
    // The MsgError write's result is dropped: the push ends with this error whether or not the
    // client gets it.
    return Error::New(message);
  }

  template <class Record>
  Status send(std::uint8_t type, const Record& r) {
    if (auto st = s_.SetWriteDeadline(idle()); !st) return st;
    return proto::WriteJSON(s_, type, r);
  }

  // A read that failed on the stream: the client went away or stalled.
  Error streamFailure(const Error& e) {
    // Only a timeout is reported to the client, with the configured timeout in seconds; on other
    // failures the stream is assumed unusable and nothing is written.
    if (e.Is(ErrTimeout)) {
      double secs = std::chrono::duration<double>(cfg_.idle_timeout).count();
      (void)refuse(text::Format("no data from the client for %g seconds", secs));
    }
    return e;
  }

  Status readExact(void* buf, std::size_t n) {
    // One deadline covers the whole read, so a 256 KiB chunk must arrive in full within
    // idle_timeout.
    if (auto st = s_.SetReadDeadline(idle()); !st) return st;
    if (auto st = ReadFull(s_, buf, n); !st) return streamFailure(st.error());
    return Ok;
  }

  // One frame whose length field is at most `limit`. An oversized frame is
  // refused before any of its payload is read.
  Result<proto::Frame> readFrame(std::uint32_t limit) {
    unsigned char hdr[5];
    if (auto st = readExact(hdr, sizeof(hdr)); !st) return st.error();
    // The header is a 4-byte big-endian length followed by a 1-byte type; the length counts the
    // type byte too.
    std::uint32_t len = (std::uint32_t(hdr[0]) << 24) | (std::uint32_t(hdr[1]) << 16) |
                        (std::uint32_t(hdr[2]) << 8) | std::uint32_t(hdr[3]);
    if (len == 0) return refuse("invalid frame size: less than 1");
    // Checked before any payload is read or allocated, so an oversized length costs five bytes of
    // reading.
    if (len > limit) return refuse(text::Format("frame size %u exceeds max allowed %u", len, limit));
    proto::Frame f;
    f.type = hdr[4];
    // Because the length includes the type byte, a length of 1 means an empty payload.
    std::size_t want = len - 1;
    while (f.payload.size() < want) {
      // A 2.5 MiB payload is read as 1, 1 and 0.5 MiB, growing the buffer only as bytes actually
      // arrive.
      std::size_t step = std::min(kPayloadStep, want - f.payload.size());
      std::size_t at = f.payload.size();
      f.payload.resize(at + step);
      if (auto st = readExact(f.payload.data() + at, step); !st) return st.error();
    }
    return f;
  }

  template <class Record>
  Status decode(const proto::Frame& f, std::uint8_t type, Record* r) {
    // A frame of the wrong type is refused before its payload is decoded.
    if (f.type != type) {
      return refuse(text::Format("unexpected message type 0x%02x, expected 0x%02x", f.type, type));
    }
    if (auto st = proto::DecodeRecord(f, type, r); !st) return refuse(st.error().Message());
    return Ok;
  }

  // Carries out an injected fault at `stage`, if there is one; returns the
  // push's end then.
  std::optional<Error> fault(FaultStage stage) {
    // Returns nothing when no fault is set for `stage`, and otherwise the error the push must end
    // with.
    auto it = cfg_.faults.at.find(stage);
    if (it == cfg_.faults.at.end()) return std::nullopt;
    std::string what = std::string("fault injected at ") + stageName(stage);
    switch (it->second) {
      case FaultAction::Error: return refuse(what);
      // Nothing is sent; the caller ends the push and the stream is closed, so the client sees the
      // connection drop.
      case FaultAction::Close: return Error::New(what + " (closed)");
      case FaultAction::Stall: {
        // Read and drop whatever comes until the client gives up.
        char buf[4096];
        // Each read gets a new idle deadline, so the stall lasts until the client stops sending
        // for idle_timeout or closes.
        for (;;) {
          if (!s_.SetReadDeadline(idle())) break;
          if (!s_.Read(buf, sizeof(buf))) break;
        }
        return Error::New(what + " (stalled)");
      }
    }
    return std::nullopt;
  }

  // Authentication failures are answered with MsgAuthResponse rather than MsgError, and the lock
  // is taken only after both password and sync key pass.
  Status hello() {
    auto f = readFrame(kSmallFrameLimit);
    if (!f) return f.error();
    proto::HelloMessage h;
    if (auto st = decode(*f, proto::MsgHello, &h); !st) return st;
    // Recorded before the checks so the log names the client even when it is refused.
    report_.client_name = h.ClientName;
    if (h.Magic != proto::ProtocolMagic || h.Version != proto::ProtocolVersion) {
      return refuse(text::Format("unsupported protocol: magic %s, version %lld",
                                 text::Quote(h.Magic).c_str(), static_cast<long long>(h.Version)));
    }
    // The hello fault acts after a valid hello has been read but before the password check.
    if (auto e = fault(FaultStage::Hello)) return *e;
    std::string expected = proto::ComputeAuthProof(cfg_.password, h.ClientName);
    bool proof_ok = ConstantTimeEqual(h.AuthProof, expected);
    // The refuse_password fault gets the same answer as a wrong proof.
    if (cfg_.faults.refuse_password || !proof_ok) {
      proto::AuthResponseMessage no;
      no.ErrorMessage = "invalid password";
      (void)send(proto::MsgAuthResponse, no);
      return Error::New("invalid password");
    }
    // With no sync key configured, any key is accepted; otherwise keys compare via normalizeKey.
    if (!cfg_.sync_key.empty() && normalizeKey(h.SyncKey) != normalizeKey(cfg_.sync_key)) {
      proto::AuthResponseMessage no;
      no.ErrorMessage = "this Host does not serve sync key " + text::Quote(h.SyncKey);
      (void)send(proto::MsgAuthResponse, no);
      return Error::New(no.ErrorMessage);
    }
    // A lock that cannot be taken refuses this push; it is held in lock_ until the Session ends,
    // which keeps pushes to the target one at a time.
    auto lock = target_.TryLock();
    if (!lock) return refuse(lock.error().Message());
    lock_ = std::move(*lock);
    report_.authenticated = true;
    proto::AuthResponseMessage yes;
    yes.Success = true;
    yes.TargetFolder = target_.Path();
    yes.HostName = cfg_.host_name;
    return send(proto::MsgAuthResponse, yes);
  }

  Status manifest() {
    // The manifest is the one frame allowed up to MaxFrameSize; every other frame is held to
    // kSmallFrameLimit.
    auto f = readFrame(proto::MaxFrameSize);
    if (!f) return f.error();
    if (f->type == proto::MsgManifest) {
      // Every manifest entry is an object of four values; anything far above
      // that is not a manifest of the allowed size.
      JsonCounter counter(cfg_.limits.max_entries * 6 + 64);
      nlohmann::json_sax<json::Value>* sax = &counter;
      // The counting pass runs only on manifest frames; any other type is refused by decode below.
      // With max_entries 1000000 the limit is 6000064 values.
      json::Value::sax_parse(f->payload, sax);
      if (counter.over_limit()) {
        return refuse(text::Format("invalid manifest: more than %zu entries or nested too deeply",
                                   cfg_.limits.max_entries));
      }
    }
    proto::ManifestMessage m;
    if (auto st = decode(*f, proto::MsgManifest, &m); !st) return st;
    // The raw payload is freed before the manifest is checked and the target listed, so the text
    // and the decoded manifest are not both kept through the rest of the push.
    f->payload.clear();
    f->payload.shrink_to_fit();
    auto checked = CheckManifest(std::move(m), cfg_.limits);
    if (!checked) return refuse("invalid manifest: " + checked.error().Message());
    auto listing = target_.List(cfg_.limits.max_target_entries);
    if (!listing) return refuse("failed to list target folder: " + listing.error().Message());
    // The plan decides which files are wanted and which are deferred, what to delete and create,
    // and the response sent to the client.
    plan_ = ComputePlan(*checked, *listing);
    // The manifest fault fires after the plan is computed but before it is sent.
    if (auto e = fault(FaultStage::Manifest)) return *e;
    if (auto st = send(proto::MsgSyncPlan, plan_.response); !st) {
      return refuse("failed to send sync plan: " + st.error().Message());
    }
    return Ok;
  }

  // The directory a file is received into, and its own name there.
  struct Destination {
    std::shared_ptr<const UniqueFd> dir;
    std::string name;
  };

  // Deferred files are written as temporaries in the target root and moved to their folders in
  // finish, after the deletions; the root handle is opened on first use only, without creating
  // anything.
  Result<Destination> destination(const std::string& rel, bool deferred) {
    if (deferred) {
      // Moved into place after the deletions; until then it waits in the root.
      if (!root_) {
        auto r = target_.OpenDir("", false);
        if (!r) return r.error();
        root_ = std::make_shared<const UniqueFd>(std::move(*r));
      }
      return Destination{root_, std::string(SplitParent(rel).second)};
    }
    auto [parent, name] = SplitParent(rel);
    // The parent folder handle is cached, so consecutive files in one folder open it once; a
    // change of folder opens, and if needed creates, the new one.
    if (!parent_dir_ || parent_path_ != parent) {
      auto r = target_.OpenDir(parent, true);
      if (!r) return r.error();
      parent_dir_ = std::make_shared<const UniqueFd>(std::move(*r));
      parent_path_ = std::string(parent);
    }
    return Destination{parent_dir_, std::string(name)};
  }

  // Checks run in order: path shape, requested by the plan, not sent before, size not negative;
  // each failure refuses the push.
  Status receive(const proto::FileHeaderMessage& h) {
    if (auto st = CheckRelPath(h.RelPath, cfg_.limits); !st) return refuse(st.error().Message());
    auto it = plan_.wanted.find(h.RelPath);
    if (it == plan_.wanted.end()) return refuse("file " + text::Quote(h.RelPath) + " was not requested");
    // The path is recorded before its content arrives, so a repeated header is refused even when
    // the first copy failed to store.
    if (!received_.insert(h.RelPath).second) {
      return refuse("file " + text::Quote(h.RelPath) + " was sent twice");
    }
    if (h.Size < 0) return refuse("file " + text::Quote(h.RelPath) + " has a negative size");
    const WantedFile& want = it->second;

    std::optional<FaultAction> file_fault;
    // Only the first file header of a push ever sees the file fault, whether or not that file is
    // stored.
    if (!file_fault_done_) {
      file_fault_done_ = true;
      if (auto f = cfg_.faults.at.find(FaultStage::File); f != cfg_.faults.at.end()) file_fault = f->second;
    }
    // Close and stall act before the content is read; an error fault reads the content first and
    // then refuses it, further down.
    if (file_fault && *file_fault != FaultAction::Error) return *fault(FaultStage::File);

    // Where the bytes go; when they cannot be stored they are still read,
    // to keep the exchange in step, and the acknowledgement says why.
    std::string problem;
    std::optional<TempFile> tmp;
    Destination dest;
    // When a file cannot be stored, no temporary is made but the content is still read, and the
    // acknowledgement carries the reason.
    if (cfg_.faults.ack_fail.count(h.RelPath) != 0 || file_fault) {
      problem = "fault injected: file not stored";
    } else if (auto d = destination(h.RelPath, want.deferred); !d) {
      problem = d.error().Message();
    } else if (auto t = TempFile::Create(d->dir); !t) {
      problem = t.error().Message();
    } else {
      dest = std::move(*d);
      tmp.emplace(std::move(*t));
    }

    crypto::Sha256 hash;
    buf_.resize(kChunk);
    std::int64_t left = h.Size;
    while (left > 0) {
      // A file of 600 KiB is read as 256, 256 and 88 KiB; a size of 0 skips the loop and stores an
      // empty file.
      std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, kChunk));
      if (auto st = readExact(buf_.data(), n); !st) return st;  // tmp is removed on the way out
      hash.Update(buf_.data(), n);
      if (tmp) {
        // A write failure drops the temporary but keeps reading, so the stream stays in step and
        // the file is acknowledged as failed.
        if (auto st = tmp->Write(buf_.data(), n); !st) {
          problem = st.error().Message();
          tmp.reset();
        }
      }
      left -= static_cast<std::int64_t>(n);
      // Counts every byte received, including those of files that were not stored.
      report_.summary.BytesTransfer += static_cast<std::int64_t>(n);
    }
    // Reached only for the error action, the others having returned above; the file's bytes have
    // been consumed, so MsgError arrives where an acknowledgement would.
    if (file_fault) return *fault(FaultStage::File);

    std::string got = crypto::HexLower(hash.Final());
    // Hex digests compare case-insensitively; a mismatch drops the temporary so the file is not
    // stored.
    if (problem.empty() && !ConstantTimeEqual(text::ToUpper(got), text::ToUpper(h.Hash))) {
      problem = "hash mismatch for " + text::Quote(h.RelPath);
      tmp.reset();
    }
    if (problem.empty()) {
      if (auto st = tmp->Finish(h.ModTime); !st) problem = st.error().Message();
    }
    if (problem.empty()) {
      if (want.deferred) {
        // A deferred file is finished but not yet placed, so it is counted as created or updated
        // in finish, not here.
        deferred_.push_back({h.RelPath, std::move(*tmp)});
      } else if (auto st = tmp->CommitAs(dest.dir->get(), dest.name); !st) {
        problem = st.error().Message();
      } else {
        stored(want);
      }
    }
    // Drops any temporary still held here, the one that failed or was already committed; a
    // deferred one has been moved out.
    tmp.reset();

    proto::FileAckMessage ack;
    ack.RelPath = h.RelPath;
    ack.Success = problem.empty();
    ack.Error = problem;
    // Collected for the summary; a failed file does not end the push.
    if (!problem.empty()) failures_.push_back(problem);
    return send(proto::MsgFileAck, ack);
  }

  // Counts a stored file as updated when the plan found it already in the target, otherwise as
  // created.
  void stored(const WantedFile& w) {
    if (w.existed) ++report_.summary.FilesUpdated;
    else ++report_.summary.FilesCreated;
  }

  // Order matters: files and folders are deleted before folders are created and deferred files
  // moved into place. Every failure is recorded and the rest continues.
  Status finish() {
    if (auto e = fault(FaultStage::Finish)) return *e;
    auto& sum = report_.summary;
    for (const auto& f : plan_.files_to_delete) {
      if (auto st = target_.RemoveEntry(f); !st) failures_.push_back(st.error().Message());
      else ++sum.FilesDeleted;
    }
    for (const auto& d : plan_.dirs_to_delete) {
      if (auto st = target_.RemoveDir(d); !st) failures_.push_back(st.error().Message());
      else ++sum.DirsDeleted;
    }
    for (const auto& d : plan_.dirs_to_create) {
      if (auto r = target_.OpenDir(d, true); !r) failures_.push_back(r.error().Message());
    }
    for (auto& [rel, tmp] : deferred_) {
      auto [parent, name] = SplitParent(rel);
      auto dir = target_.OpenDir(parent, true);
      Status st = dir ? tmp.CommitAs(dir->get(), std::string(name)) : Status(dir.error());
      if (!st) failures_.push_back(st.error().Message());
      else stored(plan_.wanted.at(rel));
    }
    deferred_.clear();
    std::size_t missing = 0;
    // A requested file that never arrived counts as a failure even if every received file was
    // stored.
    for (const auto& path : plan_.response.FilesToDownload) {
      if (received_.count(path) == 0) ++missing;
    }
    sum.FilesUpToDate = plan_.response.UpToDateCount;
    if (missing > 0) failures_.push_back(text::Format("%zu requested file(s) never arrived", missing));
    sum.Success = failures_.empty();
    if (!failures_.empty()) {
      sum.ErrorMessage = text::Format("%zu problem(s), the first: %s", failures_.size(),
                                      failures_.front().c_str());
    }
    // This fault overrides the real outcome, even when everything succeeded.
    if (cfg_.faults.summary_fail) {
      sum.Success = false;
      sum.ErrorMessage = "fault injected at summary";
    }
    sum.DurationSeconds = std::chrono::duration<double>(Clock::now() - started_).count();
    // Set before the summary is sent, so a push whose summary cannot be delivered still reports
    // finished, along with that send error.
    report_.finished = true;
    return send(proto::MsgSummary, sum);
  }

  Stream& s_;
  const TargetDir& target_;
  const SessionConfig& cfg_;
  const Clock::time_point started_;
  PushReport report_;
  // Held from a successful hello until the Session is destroyed, that is, for the rest of the
  // push.
  TargetLock lock_;
  MirrorPlan plan_;
  // Paths whose headers arrived, used to refuse repeats and to count missing files in finish.
  std::set<std::string> received_;
  // Finished temporaries waiting in the target root, with the relative paths finish moves them to.
  std::vector<std::pair<std::string, TempFile>> deferred_;
  std::vector<std::string> failures_;
  bool file_fault_done_ = false;
  // Handle of the target root, opened once for deferred files and shared with their temporaries.
  std::shared_ptr<const UniqueFd> root_;
  // Cached folder of the last non-deferred file, valid for parent_path_ only.
  std::shared_ptr<const UniqueFd> parent_dir_;
  std::string parent_path_;
  // Reused chunk buffer, sized to kChunk on each file.
  std::vector<char> buf_;
};

}  // namespace

// The Session lives only for this call, so a new one, with empty state and no lock, serves each
// connection.
PushReport ServePush(Stream& stream, const TargetDir& target, const SessionConfig& config) {
  Session session(stream, target, config);
  return session.Run();
}

}  // namespace nimbrel::host
