#include "internal/auditserver/gunzip_stream.h"

#include <zlib.h>

#include <array>
#include <string>

#include "internal/auditserver/kube_body.h"

namespace orvane::auditserver {

Result<void> Gunzip(std::string_view body, size_t max_output,
                    const std::function<Result<void>(std::string_view)>& sink) {
  // The two magic bytes first: anything else is not gzip at all.
  if (!LooksLikeGzip(body)) return Fail("the body is not gzip data");
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Fail("cannot start the gzip reader");
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&zs};

  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());  // bodies are far below 4 GiB (bounded by the HTTP server)
  std::array<char, 64 * 1024> out;
  size_t total = 0;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return Fail(std::string("the gzip data is corrupt: ") + (zs.msg ? zs.msg : "inflate failed"));
    }
    size_t produced = out.size() - zs.avail_out;
    total += produced;
    if (total > max_output) return Fail("the body inflates to more than " + std::to_string(max_output) + " bytes");
    if (produced > 0) {
      if (auto r = sink(std::string_view(out.data(), produced)); !r) return r;
    }
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) return Ok();
      // Another member follows.
      if (inflateReset(&zs) != Z_OK) return Fail("the gzip data is corrupt: cannot read the next member");
      continue;
    }
    // No progress possible: the input ended inside a member.
    if (rc == Z_BUF_ERROR) return Fail(zs.avail_in == 0 ? "the gzip data ends early" : "the gzip data is corrupt");
  }
}

}  // namespace orvane::auditserver
