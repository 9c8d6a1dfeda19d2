/*
 * Connects a client to a Host, either directly or through the TCP relay. DialTarget takes the
 * given target or an address found by UDP discovery, tries a direct TCP connect, and falls back to
 * dialRelay when a relay address is set. dialRelay checks the room, sends a single join line, and
 * reads a single reply line under a deadline, accepting the connection only if the reply begins
 * with "OK". The helpers print progress lines and check the room's characters.
 */
#include "transport/conn.h"

#include <cstdio>
#include <string>

#include "base/text.h"
#include "discovery/discovery.h"
#include "transport/socket.h"

namespace nimbrel::transport {

namespace {

void Print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  // The flush makes each progress line appear at once, even when stdout is buffered.
  std::fflush(stdout);
}

bool IsAuto(std::string_view trimmed) {
  if (trimmed.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = trimmed[i];
    // Only ASCII letters are folded, so "AUTO" and "Auto" match.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "auto"[i]) return false;
  }
  return true;
}

// Decodes one UTF-8 sequence at `s[i]`; an invalid byte comes back as itself
// with length one.
char32_t NextCodePoint(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // A continuation byte (10xxxxxx) or an invalid lead byte gets 0, so it is returned as a single
  // byte.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len <= 1 || i + len > s.size()) {
    ++i;
    return b;
  }
  // For example, "é" is 0xC3 0xA9: 0xC3 & 0x1F gives 0x03, then (0x03 << 6) | 0x29 gives 0xE9.
  char32_t c = b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    // On a bad continuation byte only the lead byte is consumed, so the scan resumes at the next
    // byte.
    if ((cb & 0xC0) != 0x80) {
      ++i;
      return b;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  i += len;
  return c;
}

// White space or a control character (C0, DEL, C1): anything that could end
// or split a field of the join line.
bool HasSpaceOrControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    char32_t c = NextCodePoint(s, i);
    bool single_byte = i - at == 1;
    if (c < 0x20 || c == 0x7F) return true;
    if (!single_byte && c >= 0x80 && c <= 0x9F) return true;
    // A raw invalid byte of 0x80 or above skips the C1 and space tests, so a stray 0xA0 is not
    // taken as a no-break space.
    if (!single_byte || c < 0x80) {
      if (text::IsUnicodeSpace(c)) return true;
    }
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<Stream>> dialRelay(const Context& ctx, std::string_view relayAddress,
                                          std::string_view role, std::string_view room,
                                          std::chrono::nanoseconds timeout,
                                          std::string_view extra) {
  // The check comes before dialling, so a bad room opens no connection.
  if (HasSpaceOrControl(room)) {
    return Error::New("invalid relay room " + text::Quote(room) +
                      ": white space and control characters are not allowed");
  }
  auto conn = DialTcp(ctx, relayAddress, timeout);
  if (!conn) return Error::Wrap("relay dial error: ", conn.error());
  std::unique_ptr<Stream> stream = std::move(*conn);

  std::string line = "NIMBRL_RELAY_JOIN ";
  line.append(role).append(" ").append(room).append(" ").append(extra).append("\n");
  if (auto s = stream->Write(line.data(), line.size()); !s) {
    (void)stream->Close();
    return Error::Wrap("failed to send relay handshake: ", s.error());
  }

  (void)stream->SetReadDeadline(std::chrono::steady_clock::now() + timeout);
  std::string reply;
  std::optional<Error> read_err;
  char buf[4096];
  for (;;) {
    auto n = stream->Read(buf, sizeof buf);
    if (!n) {
      read_err = n.error();
      break;
    }
    std::string_view got(buf, *n);
    std::size_t lf = got.find('\n');
    if (lf != std::string_view::npos) {
      // What follows the line feed belongs to nobody: the Host speaks only
      // after the client's TLS hello.
      reply.append(got.substr(0, lf + 1));
      break;
    }
    reply.append(got);
  }
  (void)stream->SetReadDeadline(kNoDeadline);
  if (read_err) {
    (void)stream->Close();
    return Error::Wrap("relay handshake response error: ", *read_err);
  }

  std::string trimmed = text::TrimAsciiSpace(reply);
  // Only the first two characters are compared, so a reply such as "OK joined" is also accepted.
  if (trimmed.size() >= 2 && trimmed.compare(0, 2, "OK") == 0) return stream;
  (void)stream->Close();
  return Error::New("relay rejected connection: " + trimmed);
}

Result<DialResult> DialTarget(const Context& ctx, std::string_view target,
                              std::string_view relayAddress, std::string_view room,
                              std::chrono::nanoseconds timeout, std::string_view extra) {
  std::string direct;
  std::string trimmed = text::TrimSpace(target);
  if (trimmed.empty() || IsAuto(trimmed)) {
    Print("[Discovery] Auto-discovering host on local network via UDP beacon...\n");
    auto found = discovery::DiscoverHost(kDiscoveryPort, kDiscoveryTimeout);
    // A discovery error and an empty answer are treated the same way, and the error text is not
    // printed.
    if (!found || found->empty()) {
      Print("[Discovery] No host responded to local LAN broadcast.\n");
    } else {
      direct = *found;
      Print("[Discovery] Discovered Host at " + direct + "\n");
    }
  } else {
    // An explicit target is passed on untrimmed, exactly as given.
    direct = std::string(target);
  }

  if (!direct.empty()) {
    Print("[Network] Attempting direct connection to " + direct + "...\n");
    auto conn = DialTcp(ctx, direct, timeout);
    // On success, the relay is not tried.
    if (conn) return DialResult{std::move(*conn), "direct (" + direct + ")"};
    Print("[Network] Direct connection to " + direct + " failed: " + conn.error().Message() + "\n");
  }

  // The blank check uses a trimmed copy, but the relay address itself is dialled as given.
  if (!text::TrimSpace(relayAddress).empty()) {
    Print("[Network] Falling back to Internet Relay at " + std::string(relayAddress) +
          " (Room: " + std::string(room) + ")...\n");
    auto conn = dialRelay(ctx, relayAddress, "client", room, timeout, extra);
    if (conn) return DialResult{std::move(*conn), "relay (" + std::string(relayAddress) + ")"};
    Print("[Network] Relay connection failed: " + conn.error().Message() + "\n");
  }

  // The causes of the earlier failures have already been printed; only this summary is returned.
  return Error::New("unable to connect to host (both direct and relay connections failed)");
}

}  // namespace nimbrel::transport
