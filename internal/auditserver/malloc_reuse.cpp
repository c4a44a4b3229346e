#include "internal/auditserver/malloc_reuse.h"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orvane::auditserver {

void KeepFreedMemoryForReuse() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    // Fixed values: they also stop the library's own threshold from moving.
    mallopt(M_MMAP_THRESHOLD, kMallocMapBytes);
    mallopt(M_TRIM_THRESHOLD, kMallocKeepBytes);
  });
#endif
}

}  // namespace orvane::auditserver
