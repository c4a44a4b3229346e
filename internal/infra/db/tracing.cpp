#include "internal/infra/db/tracing.h"

#include <cctype>
#include <optional>
#include <utility>

#include "pkg/otel/span.h"

namespace orvane::db {

struct StatementTrace::State {
  State(soci::session& c, Context context, std::string name, Dialect d)
      : conn(&c), ctx(std::move(context)), db_name(std::move(name)), dialect(d) {}

  soci::session* conn;
  Context ctx;
  std::string db_name;
  Dialect dialect;
  // The connection's logger before this Run (the debug logger, say): it is
  // told about every statement too, and put back at the end.
  std::optional<soci::logger> saved;
  // SOCI's standard logger loses its stream when copied: kept apart.
  std::ostream* stream = nullptr;
  std::shared_ptr<otel::Span> current;

  void Start(const std::string& statement) {
    EndCurrent();
    otel::Attributes attrs{
        {"db.system", std::string(TraceSystemName(dialect))},
        {"db.name", db_name},
        {"db.statement", statement},
    };
    current = otel::StartSpan(ctx, StatementSpanName(statement, db_name), otel::SpanKind::kClient,
                              std::move(attrs), std::string(kTraceScope))
                  .first;
  }

  void EndCurrent() {
    if (!current) return;
    current->End();
    current.reset();
  }
};

namespace {

// The connection's logger while a traced Run is in progress. Copies made by
// SOCI share the same State, which outlives them (the logger is replaced
// before the State goes).
class TracingLogger : public soci::logger_impl {
 public:
  explicit TracingLogger(StatementTrace::State* state) : state_(state) {}

  void start_query(const std::string& query) override {
    try {
      state_->Start(query);
    } catch (...) {
      // A span that cannot be made must not fail the statement.
    }
    if (state_->saved) state_->saved->start_query(query);
  }
  std::string get_last_query() const override { return state_->saved ? state_->saved->get_last_query() : ""; }

 private:
  soci::logger_impl* do_clone() const override { return new TracingLogger(state_); }
  StatementTrace::State* state_;
};

// The stream of SOCI's standard logger; loggers of our own have none (and
// SOCI throws when asked for it).
std::ostream* LogStream(soci::session& conn) {
  try {
    return conn.get_log_stream();
  } catch (const soci::soci_error&) {
    return nullptr;
  }
}

bool IsQuote(char c) { return c == '\'' || c == '"' || c == '`'; }

}  // namespace

StatementTrace::StatementTrace(bool enabled, soci::session& conn, const Context& ctx, const std::string& db_name,
                               Dialect dialect) noexcept {
  if (!enabled) return;
  try {
    auto state = std::make_unique<State>(conn, ctx, db_name, dialect);
    state->saved.emplace(conn.get_logger());
    state->stream = LogStream(conn);
    if (state->stream != nullptr) state->saved->set_stream(state->stream);
    conn.set_logger(new TracingLogger(state.get()));
    state_ = std::move(state);
  } catch (...) {
    // Out of memory: run the statements untraced.
  }
}

StatementTrace::~StatementTrace() {
  if (!state_) return;
  try {
    state_->EndCurrent();
    state_->conn->set_logger(*state_->saved);
    if (state_->stream != nullptr) state_->conn->set_log_stream(state_->stream);
  } catch (...) {
    // set_logger only copies the logger; nothing sensible is left to do.
  }
}

void StatementTrace::Succeeded(const long long* rows_affected) noexcept {
  if (!state_ || !state_->current) return;
  try {
    if (rows_affected != nullptr) state_->current->SetAttribute("db.rows_affected", int64_t{*rows_affected});
    state_->EndCurrent();
  } catch (...) {
  }
}

void StatementTrace::Failed(const Error& err) noexcept {
  if (!state_ || !state_->current) return;
  try {
    state_->current->SetStatus(otel::StatusCode::kError, SpanErrorText(err.text()));
    state_->EndCurrent();
  } catch (...) {
  }
}

std::string_view TraceSystemName(Dialect d) { return d == Dialect::kMysql ? "mysql" : "postgresql"; }

std::string StatementSpanName(std::string_view statement, std::string_view db_name) {
  size_t i = 0;
  // Skip blanks, comments and opening parentheses before the first keyword.
  while (i < statement.size()) {
    char c = statement[i];
    if (std::isspace(static_cast<unsigned char>(c)) || c == '(') {
      ++i;
    } else if (statement.substr(i, 2) == "--") {
      size_t eol = statement.find('\n', i);
      i = eol == std::string_view::npos ? statement.size() : eol + 1;
    } else if (statement.substr(i, 2) == "/*") {
      size_t end = statement.find("*/", i + 2);
      i = end == std::string_view::npos ? statement.size() : end + 2;
    } else {
      break;
    }
  }
  std::string name;
  while (i < statement.size() && std::isalpha(static_cast<unsigned char>(statement[i]))) {
    name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(statement[i]))));
    ++i;
  }
  if (name.empty()) return db_name.empty() ? std::string("db") : std::string(db_name);
  if (!db_name.empty()) {
    name.push_back(' ');
    name.append(db_name);
  }
  return name;
}

std::string SpanErrorText(std::string_view text) {
  if (size_t detail = text.find("DETAIL:"); detail != std::string_view::npos) text = text.substr(0, detail);
  size_t first = 0;
  while (first < text.size() && !IsQuote(text[first])) ++first;
  std::string out;
  if (first == text.size()) {
    out = std::string(text);
  } else {
    size_t last = text.size() - 1;
    while (!IsQuote(text[last])) --last;
    out = std::string(text.substr(0, first));
    out += "?";
    out.append(text.substr(last + 1));
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace orvane::db
