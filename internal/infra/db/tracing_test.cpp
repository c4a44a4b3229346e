#include "internal/infra/db/tracing.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "pkg/otel/span.h"

namespace orvane::db {
namespace tracing_test {
namespace {

TEST(StatementSpanName, LeadingKeywordAndDatabase) {
  struct Case {
    std::string_view statement, db, want;
  } cases[] = {
      {"SELECT a FROM t WHERE id = :id", "orvane", "SELECT orvane"},
      {"  \n\tinsert into t values (:1)", "orvane", "INSERT orvane"},
      {"-- note\n/* block */ (select 1)", "orvane", "SELECT orvane"},
      {"DELETE FROM t", "", "DELETE"},
      {"", "orvane", "orvane"},
      {"   ", "", "db"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatementSpanName(c.statement, c.db), c.want) << c.statement;
}

TEST(SpanErrorText, QuotedValuesAndDetailAreLeftOut) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"Duplicate entry 'secret-1' for key 'lock_name'", "Duplicate entry ?"},
      // The MySQL client puts bound values into the text; an escaped quote
      // inside one must not end the masked part early.
      {"You have an error in your SQL syntax; near ''it\\'s secret' WHERE x' at line 1",
       "You have an error in your SQL syntax; near ? at line 1"},
      {"ERROR: duplicate key value violates unique constraint \"t_pkey\" DETAIL: Key (id)=(secret) already exists.",
       "ERROR: duplicate key value violates unique constraint ?"},
      {"ERROR: invalid input syntax for type integer: \"secret\"", "ERROR: invalid input syntax for type integer: ?"},
      {"Lost connection to server during query", "Lost connection to server during query"},
      {"lone ' quote", "lone ? quote"},
  };
  for (const auto& c : cases) EXPECT_EQ(SpanErrorText(c.text), c.want) << c.text;
}

// Keeps the spans the provider ends.
class Capture : public otel::SpanProcessor {
 public:
  void OnEnd(otel::SpanData span) override {
    std::lock_guard lock(mu);
    spans.push_back(std::move(span));
  }
  Result<void> ForceFlush(const Context&) override { return Ok(); }
  Result<void> Shutdown(const Context&) override { return Ok(); }
  std::mutex mu;
  std::vector<otel::SpanData> spans;
};

const otel::AttributeValue* Find(const otel::SpanData& s, std::string_view key) {
  for (const auto& a : s.attributes) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

class StatementTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = std::make_shared<otel::TracerProvider>(otel::Resource{});
    provider_->AddProcessor(capture_);
    otel::SetGlobalTracerProvider(provider_);
  }
  void TearDown() override { otel::SetGlobalTracerProvider(nullptr); }

  std::shared_ptr<otel::TracerProvider> provider_;
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
};

// SOCI announces each statement through the session's logger; an unconnected
// session is enough to drive it.
TEST_F(StatementTraceTest, OneChildSpanPerStatementAndTheOldLoggerKeepsWorking) {
  soci::session conn;
  std::ostringstream debug_log;
  conn.set_log_stream(&debug_log);
  auto [parent, ctx] = otel::StartSpan(Context::Background(), "parent", otel::SpanKind::kServer);
  {
    StatementTrace trace(true, conn, ctx, "orvane", Dialect::kPostgres);
    conn.log_query("SELECT 1");
    conn.log_query("UPDATE t SET a = :a");
    long long rows = 3;
    trace.Succeeded(&rows);
  }
  {
    StatementTrace trace(true, conn, ctx, "orvane", Dialect::kMysql);
    conn.log_query("INSERT INTO t VALUES (:1)");
    trace.Failed(Error("Duplicate entry 'v' for key 'k'"));
  }
  parent->End();

  ASSERT_EQ(capture_->spans.size(), 4u);
  const auto& select = capture_->spans[0];
  const auto& update = capture_->spans[1];
  const auto& insert = capture_->spans[2];
  EXPECT_EQ(select.name, "SELECT orvane");
  EXPECT_EQ(select.kind, otel::SpanKind::kClient);
  EXPECT_EQ(select.scope_name, kTraceScope);
  EXPECT_EQ(select.parent_span_id, parent->context().span_id);
  EXPECT_EQ(select.context.trace_id, parent->context().trace_id);
  EXPECT_EQ(std::get<std::string>(*Find(select, "db.system")), "postgresql");
  EXPECT_EQ(std::get<std::string>(*Find(select, "db.name")), "orvane");
  EXPECT_EQ(std::get<std::string>(*Find(select, "db.statement")), "SELECT 1");
  EXPECT_EQ(Find(select, "db.rows_affected"), nullptr);  // not the counted statement
  EXPECT_EQ(select.status, otel::StatusCode::kUnset);
  EXPECT_EQ(std::get<int64_t>(*Find(update, "db.rows_affected")), 3);
  EXPECT_EQ(std::get<std::string>(*Find(insert, "db.system")), "mysql");
  EXPECT_EQ(insert.status, otel::StatusCode::kError);
  EXPECT_EQ(insert.status_message, "Duplicate entry ?");

  // The session's own logger was told of every statement and is back.
  EXPECT_EQ(debug_log.str(), "SELECT 1\nUPDATE t SET a = :a\nINSERT INTO t VALUES (:1)\n");
  conn.log_query("DELETE FROM t");
  EXPECT_EQ(capture_->spans.size(), 4u);
  EXPECT_EQ(conn.get_last_query(), "DELETE FROM t");
}

// A logger of our own (the debug statement log) keeps hearing statements.
class Recorder : public soci::logger_impl {
 public:
  explicit Recorder(std::shared_ptr<std::vector<std::string>> seen) : seen_(std::move(seen)) {}
  void start_query(const std::string& query) override { seen_->push_back(query); }

 private:
  soci::logger_impl* do_clone() const override { return new Recorder(seen_); }
  std::shared_ptr<std::vector<std::string>> seen_;
};

TEST_F(StatementTraceTest, OwnLoggerIsToldAndPutBack) {
  soci::session conn;
  auto seen = std::make_shared<std::vector<std::string>>();
  conn.set_logger(new Recorder(seen));
  {
    StatementTrace trace(true, conn, Context::Background(), "", Dialect::kMysql);
    conn.log_query("SELECT 1");
    trace.Succeeded(nullptr);
  }
  conn.log_query("SELECT 2");
  EXPECT_EQ(*seen, (std::vector<std::string>{"SELECT 1", "SELECT 2"}));
  ASSERT_EQ(capture_->spans.size(), 1u);
  EXPECT_EQ(capture_->spans[0].name, "SELECT");
}

TEST_F(StatementTraceTest, DisabledMakesNoSpanAndLeavesTheLoggerAlone) {
  soci::session conn;
  std::ostringstream debug_log;
  conn.set_log_stream(&debug_log);
  {
    StatementTrace trace(false, conn, Context::Background(), "orvane", Dialect::kMysql);
    conn.log_query("SELECT 1");
    trace.Failed(Error("x"));
  }
  EXPECT_TRUE(capture_->spans.empty());
  EXPECT_EQ(debug_log.str(), "SELECT 1\n");
}

}  // namespace
}  // namespace tracing_test
}  // namespace orvane::db
