/*
 * Packs and unpacks whole gzip texts held in memory. Packing makes one deflate call into a buffer
 * sized beforehand. Unpacking goes through a fixed buffer piece by piece, since the final size is
 * not known and has a cap.
 */
#include "util/gzip.h"

#include <zlib.h>

#include <memory>

#include "util/texts.h"

namespace tw::gzip {

namespace {

constexpr int kGzipWindow = 15 + 16;  // zlib's flag for a gzip header and trailer

struct Deflater {
  z_stream s{};
  // Set only after a successful init, so the destructor never ends a stream zlib did not set up.
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&s);
  }
};

struct Inflater {
  z_stream s{};
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&s);
  }
};

}  // namespace

std::string compress(std::string_view data, int level) {
  Deflater d;
  d.ready = deflateInit2(&d.s, level, Z_DEFLATED, kGzipWindow, 9, Z_DEFAULT_STRATEGY) == Z_OK;
  if (!d.ready) return {};
  std::string out;
  // With room for the worst case, one Z_FINISH call can write the whole stream; total_out then
  // cuts the spare bytes.
  out.resize(deflateBound(&d.s, data.size()) + 32);
  d.s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  d.s.avail_in = static_cast<uInt>(data.size());
  d.s.next_out = reinterpret_cast<Bytef*>(out.data());
  d.s.avail_out = static_cast<uInt>(out.size());
  deflate(&d.s, Z_FINISH);
  out.resize(d.s.total_out);
  return out;
}

Result<std::string> decompress(std::string_view data, size_t maxSize) {
  Inflater in;
  in.ready = inflateInit2(&in.s, kGzipWindow) == Z_OK;
  if (!in.ready) return Error(util::texts::kGzipCannotStart);
  in.s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  in.s.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[64 * 1024];
  while (true) {
    in.s.next_out = reinterpret_cast<Bytef*>(buf);
    in.s.avail_out = sizeof buf;
    int rc = inflate(&in.s, Z_NO_FLUSH);
    size_t got = sizeof buf - in.s.avail_out;
    // Checked before appending, so out never exceeds maxSize; exactly maxSize bytes still pass.
    if (out.size() + got > maxSize) return Error(util::texts::kGzipTooLarge);
    out.append(buf, got);
    if (rc == Z_STREAM_END) return out;
    // Input ran out before the trailer: inflate returns Z_OK while it makes progress, then
    // Z_BUF_ERROR on the call that can make none. Empty input gets here at once.
    if (rc == Z_BUF_ERROR && in.s.avail_in == 0) return Error(util::texts::kGzipTruncated);
    if (rc != Z_OK) return Error(util::texts::kGzipDamaged);
  }
}

}  // namespace tw::gzip
