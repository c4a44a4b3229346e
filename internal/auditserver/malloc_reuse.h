// How the audit server's process keeps the memory it frees. Every batch
// passes through buffers of most of a megabyte (the message, its lines, the
// rows, their COPY text), on several threads at once, freed when the batch
// is stored. With the C library's defaults each thread's heap hands such
// memory back to the system as soon as it is free, and the next batch takes
// it again page by page: the page faults cost more than reading the batch.
// Kept instead, the next batch reuses it; what the process holds stays
// bounded by the most its batches in flight ever took.
#pragma once

namespace orvane::auditserver {

// Blocks up to kMallocMapBytes come from the heaps rather than from
// mappings of their own, and a heap keeps up to kMallocKeepBytes of free
// memory at its end. Once per process; glibc only, elsewhere nothing.
void KeepFreedMemoryForReuse();

inline constexpr int kMallocMapBytes = 8 << 20;    // above the largest message of a batch
inline constexpr int kMallocKeepBytes = 64 << 20;  // what one heap may keep free

}  // namespace orvane::auditserver
