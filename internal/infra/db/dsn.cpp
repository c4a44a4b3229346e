#include "internal/infra/db/dsn.h"

#include <libpq-fe.h>

#include <boost/url/parse.hpp>
#include <charconv>

#include "internal/infra/log/log.h"
#include "pkg/base/gofmt.h"
#include "pkg/base/hex.h"

namespace orvane::db {
namespace {

// Undoes %XX escapes (and '+' as a blank in query values).
Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return Fail("invalid URL escape");
      int hi = HexDigitValue(s[i + 1]);
      int lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return Fail("invalid URL escape");
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A value of a SOCI connection string: quoted when it holds blanks, quotes or
// is empty. A value holding both a quote and something needing quoting is
// refused rather than passed on mangled.
Result<std::string> SociValue(std::string_view v) {
  bool plain = !v.empty() && v.find_first_of(" \t'\"\\=") == std::string_view::npos;
  if (plain) return std::string(v);
  if (v.find('\'') != std::string_view::npos) return Fail("a value of the DSN holds a quote character");
  return "'" + std::string(v) + "'";
}

}  // namespace

std::string MysqlDSN::Host() const {
  if (net != "tcp") return {};
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    return end == std::string::npos ? addr : addr.substr(1, end - 1);
  }
  size_t colon = addr.rfind(':');
  return colon == std::string::npos ? addr : addr.substr(0, colon);
}

int MysqlDSN::Port() const {
  size_t colon = addr.rfind(':');
  size_t bracket = addr.rfind(']');
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) return 3306;
  int port = 0;
  auto tail = std::string_view(addr).substr(colon + 1);
  auto [p, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), port);
  if (ec != std::errc() || p != tail.data() + tail.size()) return -1;
  return port;
}

Result<MysqlDSN> ParseMysqlDSN(std::string_view dsn) {
  MysqlDSN out;
  size_t slash = dsn.rfind('/');
  // The database part follows the last slash that is not inside the
  // address's parentheses (a socket path holds slashes).
  size_t close = dsn.rfind(')');
  if (close != std::string_view::npos && slash != std::string_view::npos && slash < close) {
    slash = dsn.find('/', close);
  }
  if (slash == std::string_view::npos) return Fail("invalid DSN: missing the slash separating the database name");
  std::string_view head = dsn.substr(0, slash);
  std::string_view tail = dsn.substr(slash + 1);

  size_t at = head.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = head.substr(0, at);
    size_t colon = userinfo.find(':');
    out.user = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) out.password = std::string(userinfo.substr(colon + 1));
    head = head.substr(at + 1);
  }
  if (!head.empty()) {
    size_t open = head.find('(');
    if (open == std::string_view::npos) {
      out.net = std::string(head);
    } else {
      if (head.back() != ')') return Fail("invalid DSN: network address not terminated (missing closing brace)");
      out.net = std::string(head.substr(0, open));
      out.addr = std::string(head.substr(open + 1, head.size() - open - 2));
    }
  }
  if (out.net != "tcp" && out.net != "unix") {
    // The bare form "host:port/db" without a network name.
    if (head.find('(') == std::string_view::npos && head.find(':') != std::string_view::npos) {
      out.addr = out.net;
      out.net = "tcp";
    } else {
      return Fail(gofmt::Sprintf("invalid DSN: unknown network %q", out.net));
    }
  }
  if (out.addr.empty()) out.addr = out.net == "unix" ? "/tmp/mysql.sock" : "127.0.0.1:3306";
  if (out.net == "tcp" && out.Port() <= 0) return Fail("invalid DSN: bad port in the address");

  size_t q = tail.find('?');
  auto name = Unescape(tail.substr(0, q), false);
  if (!name) return Fail("invalid DSN: " + name.error().text());
  out.dbname = *name;
  if (q != std::string_view::npos) {
    std::string_view query = tail.substr(q + 1);
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (pair.empty()) continue;
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) return Fail("invalid DSN: a parameter without a value");
      auto key = Unescape(pair.substr(0, eq), true);
      auto value = Unescape(pair.substr(eq + 1), true);
      if (!key || !value) return Fail("invalid DSN: bad escape in a parameter");
      out.params[*key] = *value;
    }
  }
  return out;
}

Result<std::string> MysqlConnectString(const MysqlDSN& dsn) {
  std::string s;
  auto add = [&](std::string_view key, std::string_view value) -> Result<void> {
    auto v = SociValue(value);
    if (!v) return Fail(gofmt::Sprintf("invalid DSN: %s", v.error().text()));
    if (!s.empty()) s += ' ';
    s += key;
    s += '=';
    s += *v;
    return Ok();
  };
  Result<void> r;
  if (dsn.net == "unix") {
    r = add("unix_socket", dsn.addr);
  } else {
    r = add("host", dsn.Host());
    if (r) r = add("port", std::to_string(dsn.Port()));
  }
  if (r && !dsn.user.empty()) r = add("user", dsn.user);
  if (r && !dsn.password.empty()) r = add("password", dsn.password);
  if (r && !dsn.dbname.empty()) r = add("db", dsn.dbname);
  auto charset = dsn.params.find("charset");
  // The driver's charset parameter may list alternatives ("utf8mb4,utf8").
  std::string cs = charset == dsn.params.end() ? "utf8mb4" : charset->second.substr(0, charset->second.find(','));
  if (r) r = add("charset", cs);
  if (auto t = dsn.params.find("timeout"); r && t != dsn.params.end()) {
    // "5s" -> 5; other units are rounded up to whole seconds.
    std::string_view v = t->second;
    int seconds = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
    if (ec == std::errc() && seconds > 0) r = add("connect_timeout", std::to_string(seconds));
  } else if (r) {
    r = add("connect_timeout", "10");
  }
  if (!r) return std::unexpected(r.error());
  return s;
}

Result<std::string> PostgresConnectString(std::string_view dsn) {
  std::string s(dsn);
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(s.c_str(), &err);
  if (opts == nullptr) {
    // libpq's message quotes the offending part of the string: keep it out.
    if (err != nullptr) PQfreemem(err);
    return Fail("invalid DSN: the data source name does not parse");
  }
  bool has_timeout = false;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "connect_timeout" && o->val != nullptr && *o->val) has_timeout = true;
  }
  PQconninfoFree(opts);
  if (!has_timeout) {
    // Without a time-out an unreachable server would hang the first statement.
    if (s.starts_with("postgres://") || s.starts_with("postgresql://")) {
      s += s.find('?') == std::string::npos ? "?connect_timeout=10" : "&connect_timeout=10";
    } else {
      s += " connect_timeout=10";
    }
  }
  return s;
}

std::string GetDBName(std::string_view driver, std::string_view dsn) {
  if (driver == "mysql") {
    auto parsed = ParseMysqlDSN(dsn);
    if (!parsed) {
      log::Info("Error parsing mysql DSN:", parsed.error());
      return {};
    }
    return parsed->dbname;
  }
  auto url = boost::urls::parse_uri_reference(dsn);
  if (!url) {
    // The key-value form is not a URL at all; it simply names no path.
    if (dsn.find("://") == std::string_view::npos && dsn.find('=') != std::string_view::npos) return {};
    log::Infof("Error parsing %s DSN: %v", driver, url.error().message());
    return {};
  }
  std::string path = url->path();
  if (!path.starts_with("/")) return {};
  return path.substr(1);
}

}  // namespace orvane::db
