// What a handle has sent its server, counted as it goes: tests read the
// counts to see how many statements and transactions a call makes (the
// numbers are the behaviour; timing is left to the benchmarks).
#pragma once

#include <atomic>
#include <cstdint>

namespace orvane::db {

struct StatementCounts {
  // Statements run: every one SOCI announces to the connection's logger
  // (one-time statements, first runs of kept ones) and every rerun of a
  // statement a connection keeps prepared. BEGIN, COMMIT and ROLLBACK are
  // not statements here: they are counted as transactions.
  int64_t statements = 0;
  // Transactions begun through a Session.
  int64_t transactions = 0;
  // Statements prepared on the server and kept by their connection
  // (PostgreSQL only): at most one per statement text and connection.
  int64_t prepares = 0;

  friend StatementCounts operator-(const StatementCounts& a, const StatementCounts& b) {
    return {a.statements - b.statements, a.transactions - b.transactions, a.prepares - b.prepares};
  }
};

// The live counters of one handle, shared with its connections' loggers.
struct StatementCounters {
  std::atomic<int64_t> statements{0};
  std::atomic<int64_t> transactions{0};
  std::atomic<int64_t> prepares{0};

  StatementCounts Read() const {
    return {statements.load(std::memory_order_relaxed), transactions.load(std::memory_order_relaxed),
            prepares.load(std::memory_order_relaxed)};
  }
};

}  // namespace orvane::db
