// A text compressed as one gzip member, as the log shippers send their
// batches to the Kubernetes-audit intake.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

namespace orvane::testsupport {

// `level` is zlib's: Z_BEST_SPEED to Z_BEST_COMPRESSION.
inline std::string GzipText(std::string_view text, int level = Z_DEFAULT_COMPRESSION) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace orvane::testsupport
