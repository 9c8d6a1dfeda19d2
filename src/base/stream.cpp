/*
 * Implements ReadFull by calling Read until n bytes have arrived; n of zero reads nothing, and an
 * end of stream after some bytes becomes ErrUnexpectedEOF.
 */
#include "base/stream.h"

namespace nimbrel {

const Error ErrUnexpectedEOF = Error::New("unexpected EOF");

Status ReadFull(Stream& s, void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    auto r = s.Read(p + got, n - got);
    if (!r) {
      if (r.error().Is(ErrEOF) && got > 0) return ErrUnexpectedEOF;
      return r.error();
    }
    got += *r;
  }
  return Ok;
}

}  // namespace nimbrel
