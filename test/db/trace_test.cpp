// Statement spans of a traced database handle, exported to an in-process
// collector, on both engines.
#include <gtest/gtest.h>

#include "internal/infra/db/db.h"
#include "pkg/otel/batch_processor.h"
#include "pkg/otel/otlp_exporter.h"
#include "pkg/otel/span.h"
#include "standins/otlp-collector/collector.h"
#include "test/support/test_databases.h"

namespace orvane::db {
namespace {

using testsupport::Engine;
using testsupport::TestDatabase;

// Bound values that must never show in a span.
constexpr std::string_view kKey = "key-bound-7f3a";
// Stored by the first insert and again by the insert that ends the transaction; in between, the
// row holds kNewValue.
constexpr std::string_view kValue = "value-bound-91c2";
constexpr std::string_view kNewValue = "value-bound-e40d";

// The tracing test compares each span's db.statement with these same strings, so a span has to
// carry the placeholders as written here, not the values bound to them.
const char* kInsert = "INSERT INTO traced (k, v) VALUES (:k, :v)";
const char* kUpdate = "UPDATE traced SET v = :v WHERE k = :k";
const char* kSelect = "SELECT v FROM traced WHERE k = :k";
const char* kDelete = "DELETE FROM traced WHERE k = :k";

// Each test gets its own collector, provider and database, but the provider is installed
// process-wide, so TearDown has to clear it before the next test.
class TraceTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so port() is read only after Start.
    ASSERT_TRUE(collector_.Start("127.0.0.1", 0));
    auto exporter = otel::NewOtlpGrpcExporter(Context::Background().WithTimeout(std::chrono::seconds(5)),
                                              "127.0.0.1:" + std::to_string(collector_.port()), otel::Resource{});
    ASSERT_TRUE(exporter) << exporter.error().text();
    provider_ = std::make_shared<otel::TracerProvider>(otel::Resource{});
    provider_->AddProcessor(std::make_shared<otel::BatchSpanProcessor>(*exporter));
    otel::SetGlobalTracerProvider(provider_);

    auto tdb = TestDatabase::Create(GetParam());
    ASSERT_TRUE(tdb) << tdb.error().text();
    tdb_.emplace(std::move(*tdb));
    // The provider is already installed here and both tests count spans exactly, so this statement
    // must not produce one.
    ASSERT_TRUE(tdb_->Execute("CREATE TABLE traced (k VARCHAR(64) PRIMARY KEY, v VARCHAR(64))"));
  }
  void TearDown() override {
    // The global provider is cleared first so that no new span reaches one that is shutting down,
    // and the collector stops last so that a final flush still has a receiver. provider_ is null
    // when SetUp failed early.
    otel::SetGlobalTracerProvider(nullptr);
    if (provider_) (void)provider_->Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5)));
    collector_.Stop();
  }

  // Runs the same work whether tracing is on or off: four statements in
  // sessions (one of them kept and run twice), a duplicate insert that
  // fails, and a transaction of two.
  void RunStatements(DB& db, const Context& ctx) {
    std::string k(kKey), v(kValue), nv(kNewValue);
    auto s = db.Session(ctx);
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE(s->Exec(kInsert, k, v));
    // Values are passed in placeholder order, :v before :k. The selects below depend on this
    // update, and its count of 1 is expected again in the span's db.rows_affected.
    auto n = s->ExecCount(kUpdate, nv, k);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 1);
    std::string got;
    ASSERT_TRUE(s->Run([&](soci::session& sql) { sql << kSelect, soci::use(k), soci::into(got); }));
    EXPECT_EQ(got, kNewValue);
    // A kept statement, first run and rerun: a span each.
    for (int run = 0; run < 2; ++run) {
      // Without this the rerun could pass on the value left by the run before.
      got.clear();
      ASSERT_TRUE(s->RunKept(
          kSelect,
          [&](soci::statement& st) {
            st.exchange(soci::use(k));
            st.exchange(soci::into(got));
          },
          [](soci::statement& st) { st.execute(true); }));
      EXPECT_EQ(got, kNewValue);
    }
    // k is still in the table, so the primary key rejects this insert. It is the one statement
    // whose span must carry an error.
    auto dup = s->Exec(kInsert, k, v);
    ASSERT_FALSE(dup);
    EXPECT_TRUE(IsUniqueViolationError(dup.error()));
    ASSERT_TRUE(db.Transaction(ctx, [&](Session& tx) -> Result<void> {
      // Deleting k first is what lets the insert succeed; a failed delete is returned before the
      // insert is tried.
      if (auto r = tx.Exec(kDelete, k); !r) return r;
      return tx.Exec(kInsert, k, v);
    }));
  }

  // Shutdown flushes spans still queued in the batch processor, so call this only after the parent
  // span has ended.
  std::vector<standins::ReceivedSpan> Exported() {
    EXPECT_TRUE(provider_->Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5))));
    return collector_.Spans();
  }

  standins::OtlpCollector collector_;
  std::shared_ptr<otel::TracerProvider> provider_;
  std::optional<TestDatabase> tdb_;
};

TEST_P(TraceTest, EachStatementIsAChildSpanWithoutBoundValues) {
  auto conf = tdb_->MigratingConfig();
  // The second argument turns statement spans on; the other test passes false under the same
  // provider.
  auto db = New(conf, true);
  ASSERT_TRUE(db) << db.error().text();
  auto [parent, ctx] = otel::StartSpan(Context::Background(), "pkg.Service/Method", otel::SpanKind::kServer);
  RunStatements(**db, ctx);
  parent->End();
  auto spans = Exported();

  std::string parent_id = otel::ToHex(parent->context().span_id);
  std::string trace_id = otel::ToHex(parent->context().trace_id);
  std::vector<standins::ReceivedSpan> children;
  for (const auto& s : spans) {
    if (s.span_id == parent_id) continue;
    // The migrations ran before tracing began: every span is one of ours.
    EXPECT_EQ(s.parent_span_id, parent_id) << s.ToJson();
    children.push_back(s);
  }
  // In order of execution: index 2 is the plain select, 3 and 4 the kept one, 5 the duplicate
  // insert, 6 and 7 the transaction, whose begin and commit get no span.
  const std::vector<std::string> want{kInsert, kUpdate, kSelect, kSelect, kSelect, kInsert, kDelete, kInsert};
  ASSERT_EQ(children.size(), want.size());
  std::string system = GetParam() == Engine::kMysql ? "mysql" : "postgresql";
  for (size_t i = 0; i < children.size(); ++i) {
    const auto& c = children[i];
    SCOPED_TRACE(c.ToJson());
    EXPECT_EQ(c.trace_id, trace_id);
    EXPECT_EQ(c.kind, static_cast<int>(otel::SpanKind::kClient));
    EXPECT_EQ(c.Attribute("db.statement"), want[i]);
    EXPECT_EQ(c.Attribute("db.name"), tdb_->name());
    EXPECT_EQ(c.Attribute("db.system"), system);
    EXPECT_EQ(c.status_code, i == 5 ? static_cast<int>(otel::StatusCode::kError) : 0);
    // No bound value, password or connection string anywhere in the span.
    std::string all = c.ToJson();
    // Span 5 is the hard case, since both engines quote the duplicate key in their error text.
    for (std::string_view secret : {kKey, kValue, kNewValue, std::string_view(conf.dsn),
                                    std::string_view(testsupport::Settings(GetParam()).password)}) {
      EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
  }
  EXPECT_EQ(children[0].name.substr(0, 7), "INSERT ");
  EXPECT_EQ(children[1].Attribute("db.rows_affected"), "1");
  // Shows that the search above had a real error message to look through.
  EXPECT_FALSE(children[5].status_message.empty());
}

TEST_P(TraceTest, TracingOffExportsNothingButTheCallersSpan) {
  auto db = New(tdb_->Config(), false);
  ASSERT_TRUE(db) << db.error().text();
  auto [parent, ctx] = otel::StartSpan(Context::Background(), "pkg.Service/Method", otel::SpanKind::kServer);
  RunStatements(**db, ctx);
  parent->End();
  auto spans = Exported();
  // The provider still exports the parent, so exactly one span means the eight statements added
  // none.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "pkg.Service/Method");
}

INSTANTIATE_TEST_SUITE_P(Engines, TraceTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<Engine>>);

}  // namespace
}  // namespace orvane::db
