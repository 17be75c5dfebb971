#include "httpclient/gzip.h"

#include <zlib.h>

namespace quorlan::httpclient {

struct Inflater::State {
  z_stream z{};
  bool ready = false;
  bool memberEnded = false;  // the last member ended and no byte of another one came yet
};

Inflater::Inflater() : st_(std::make_unique<State>()) {
  st_->ready = inflateInit2(&st_->z, 15 + 16) == Z_OK;  // gzip wrapper only
}

Inflater::~Inflater() {
  if (st_->ready) inflateEnd(&st_->z);
}

bool Inflater::Finished() const { return st_->memberEnded; }

Result<void> Inflater::Feed(std::string_view in, const std::function<bool(std::string_view)>& out, bool* stopped) {
  if (!st_->ready) return Fail("gzip: cannot start the decoder");
  char buf[16 * 1024];
  z_stream& z = st_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  do {
    if (st_->memberEnded) {
      if (z.avail_in == 0) break;
      // More bytes after a member: they must be the next member.
      inflateReset(&z);
      st_->memberEnded = false;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return Fail("Error while decoding the gzip body: {}", z.msg != nullptr ? z.msg : "bad data");
    }
    size_t n = sizeof buf - z.avail_out;
    if (n > 0 && !out(std::string_view(buf, n))) {
      *stopped = true;
      return {};
    }
    if (rc == Z_STREAM_END) {
      st_->memberEnded = true;
    } else if (rc == Z_BUF_ERROR && n == 0) {
      break;  // needs more input
    }
  } while (z.avail_in > 0 || z.avail_out == 0);
  return {};
}

}  // namespace quorlan::httpclient
