#include "pkg/gateway/header_rules.h"

#include "pkg/base/bearer.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>

#include "pkg/base/gofmt.h"

namespace orvane::gateway {
namespace {

// The standard request headers, in lower case as header names are held.
constexpr std::array<std::string_view, 24> kPermanentHeaders = {
    "accept",   "accept-charset",  "accept-language",   "accept-ranges",         "authorization",
    "cache-control", "content-type", "cookie",          "date",                  "expect",
    "from",     "host",            "if-match",          "if-modified-since",     "if-none-match",
    "if-schedule-tag-match", "if-unmodified-since", "max-forwards", "origin",    "pragma",
    "referer",  "user-agent",      "via",               "warning"};

bool IsPermanentHeader(std::string_view lower) {
  for (std::string_view h : kPermanentHeaders) {
    if (h == lower) return true;
  }
  return false;
}

constexpr std::string_view kMetadataPrefix = "Grpc-Metadata-";

bool ValidKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

// Printable ASCII only. A bearer token is a kilobyte or more, so sixteen
// bytes are tested at a time (a byte b is printable when b - 0x20, wrapping,
// is below 0x5f), then eight: none at or above 0x80, none below 0x20, and
// none at 0x7f (the only byte below 0x80 that adding one takes to 0x80).
bool ValidValue(std::string_view v) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 16 <= v.size(); i += 16) {
    Bytes w;
    std::memcpy(&w, v.data() + i, sizeof w);
    const auto outside = (w - static_cast<unsigned char>(0x20)) >= static_cast<unsigned char>(0x5f);
    uint64_t halves[2];
    std::memcpy(halves, &outside, sizeof halves);
    if ((halves[0] | halves[1]) != 0) return false;
  }
  for (; i + 8 <= v.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, v.data() + i, 8);
    if ((w & kHighs) != 0 || ((w - kOnes * 0x20) & ~w & kHighs) != 0 || ((w + kOnes) & kHighs) != 0) return false;
  }
  for (; i < v.size(); ++i) {
    if (v[i] < 0x20 || v[i] > 0x7e) return false;
  }
  return true;
}

// Standard or URL-safe base64, padded or not.
std::optional<std::string> DecodeBase64(std::string_view s, std::string& why) {
  auto value = [](char c, bool url) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
  };
  for (bool url : {false, true}) {
    std::string_view body = s;
    while (!body.empty() && body.back() == '=') body.remove_suffix(1);
    if (s.size() % 4 == 0 || s.find('=') == std::string_view::npos) {
      std::string out;
      uint32_t acc = 0;
      int bits = 0;
      size_t i = 0;
      for (; i < body.size(); ++i) {
        int v = value(body[i], url);
        if (v < 0) break;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
          bits -= 8;
          out += static_cast<char>((acc >> bits) & 0xFF);
        }
      }
      if (i == body.size() && body.size() % 4 != 1) return out;
      if (url) why = gofmt::Sprintf("illegal base64 data at input byte %d", i);
    } else if (url) {
      why = gofmt::Sprintf("illegal base64 data at input byte %d", s.size());
    }
  }
  return std::nullopt;
}

// The bearer credential of an Authorization value in its plain spelling
// when it is written otherwise; nothing when the value is that spelling
// already (it goes on as it came, without a copy of the token) or is no
// bearer credential at all.
std::optional<std::string> PlainBearerRespelled(const std::string& value) {
  constexpr std::string_view kPlainPrefix = "Bearer ";
  const auto token = BearerTokenOf(value);
  if (!token) return std::nullopt;
  if (std::string_view(value).starts_with(kPlainPrefix) && token->data() == value.data() + kPlainPrefix.size() &&
      token->size() + kPlainPrefix.size() == value.size()) {
    return std::nullopt;  // "Bearer <token>" exactly
  }
  return CanonicalBearer(value);
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    // ASCII letters only, as the "C" locale does, without a library call per byte.
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string HostOfAddress(std::string_view address) {
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return "";
    return std::string(address.substr(1, close - 1));
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || address.find(':') != colon) return "";
  return std::string(address.substr(0, colon));
}

const std::vector<std::string>* HeaderValues(const Metadata& md, std::string_view lower_key) {
  auto it = md.map().find(lower_key);
  return it == md.map().end() ? nullptr : &it->second;
}

std::string_view FirstHeaderValue(const Metadata& md, std::string_view lower_key) {
  const auto* values = HeaderValues(md, lower_key);
  return values == nullptr || values->empty() ? std::string_view() : std::string_view(values->front());
}

Result<Metadata> IncomingMetadataFromHeaders(const http::Request& request,
                                             const std::function<void(std::string_view)>& log_dropped,
                                             const std::vector<std::string>& forwarded, const Metadata* server_set) {
  // Header names are held in lower case, so comparing them without regard
  // to case is comparing their canonical forms; the canonical text is built
  // only for the notes.
  auto iequals = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  };
  auto is_forwarded = [&](std::string_view name) {
    for (const std::string& f : forwarded) {
      if (iequals(f, name)) return true;
    }
    return false;
  };
  Metadata md;
  // `key` is in lower case.
  // `sendable`: binary, or text found printable.
  auto add = [&](std::string_view key, std::string value, bool sendable) {
    if (!ValidKey(key)) {
      if (log_dropped) log_dropped(gofmt::Sprintf("invalid metadata key %q dropped", key));
      return;
    }
    if (!sendable) {
      if (log_dropped) log_dropped(gofmt::Sprintf("metadata value of %q with invalid characters dropped", key));
      return;
    }
    md.Append(key, std::move(value));
  };
  constexpr std::string_view kLowerPrefix = "grpc-metadata-";
  std::string key;
  // The first values of the headers the forwarding keys come from, taken on
  // the way through rather than looked up again.
  std::string_view forwarded_host, host, forwarded_for;
  auto first = [](const std::vector<std::string>& values) {
    return values.empty() ? std::string_view() : std::string_view(values.front());
  };
  // One header (its name in lower case) and its values; fails on a "-Bin"
  // value that does not decode.
  auto take = [&](const std::string& lower, const std::vector<std::string>& values) -> Result<void> {
    if (lower == "host") host = first(values);
    else if (lower == "x-forwarded-host") forwarded_host = first(values);
    else if (lower == "x-forwarded-for") forwarded_for = first(values);
    const bool permanent = IsPermanentHeader(lower);
    const bool metadata = !permanent && lower.starts_with(kLowerPrefix) && lower.size() > kLowerPrefix.size();
    for (const std::string& raw : values) {
      // Credentials are read as every permission check reads them: a bearer
      // credential goes on in its plain spelling (a tab after "Bearer"
      // cannot travel in metadata), anything else as it came.
      std::optional<std::string> bearer = lower == "authorization" ? PlainBearerRespelled(raw) : std::nullopt;
      const std::string& value = bearer ? *bearer : raw;
      // Looked at once for every key the value goes under.
      const bool printable = ValidValue(value);
      if (lower == "authorization") add("authorization", value, printable);
      if (is_forwarded(lower)) add(lower, value, printable);
      // The key is built in place, keeping the buffer from one header to the next.
      if (permanent) {
        key.assign("grpcgateway-").append(lower);
      } else if (metadata) {
        key.assign(lower, kLowerPrefix.size());
        if (is_forwarded(key)) {
          // The named header is the only source of this key.
          if (log_dropped) {
            std::string canonical = CanonicalHeaderKey(lower);
            log_dropped(gofmt::Sprintf("header %s dropped: %s is forwarded as it is", canonical,
                                       canonical.substr(kMetadataPrefix.size())));
          }
          continue;
        }
        if (key == "authorization") {
          // A second source of credentials: the identity would no longer be
          // the one that the Authorization header was checked for.
          if (log_dropped) {
            log_dropped(gofmt::Sprintf("header %s dropped: credentials travel in Authorization", CanonicalHeaderKey(lower)));
          }
          continue;
        }
      } else {
        continue;
      }
      if (lower.ends_with("-bin")) {
        std::string why;
        auto decoded = DecodeBase64(value, why);
        if (!decoded) return Fail(gofmt::Sprintf("invalid binary header %s: %s", CanonicalHeaderKey(lower), why));
        add(key, std::move(*decoded), true);
      } else {
        add(key, value, printable);
      }
    }
    return Ok();
  };
  // The request's headers in name order, a name the server sets taking the
  // server's values in place of the client's.
  const Metadata::Map& sent = request.headers.map();
  const Metadata::Map* set = server_set == nullptr || server_set->empty() ? nullptr : &server_set->map();
  auto from_client = sent.begin();
  auto from_server = set ? set->begin() : sent.end();
  while (from_client != sent.end() || (set && from_server != set->end())) {
    Result<void> taken;
    if (set && from_server != set->end() && (from_client == sent.end() || from_server->first <= from_client->first)) {
      if (from_client != sent.end() && from_client->first == from_server->first) ++from_client;
      taken = take(from_server->first, from_server->second);
      ++from_server;
    } else {
      taken = take(from_client->first, from_client->second);
      ++from_client;
    }
    if (!taken) return Fail(std::move(taken.error()));
  }
  if (!forwarded_host.empty()) {
    add("x-forwarded-host", std::string(forwarded_host), ValidValue(forwarded_host));
  } else if (!host.empty()) {
    add("x-forwarded-host", std::string(host), ValidValue(host));
  }
  if (std::string ip = HostOfAddress(request.remote_address); !ip.empty()) {
    if (forwarded_for.empty()) {
      const bool printable = ValidValue(ip);
      add("x-forwarded-for", std::move(ip), printable);
    } else {
      std::string chain = std::string(forwarded_for).append(", ").append(ip);
      const bool printable = ValidValue(chain);
      add("x-forwarded-for", std::move(chain), printable);
    }
  }
  return md;
}

Result<std::optional<std::chrono::nanoseconds>> GrpcTimeout(const http::Request& request) {
  const auto* values = HeaderValues(request.headers, "grpc-timeout");
  if (values == nullptr) return std::optional<std::chrono::nanoseconds>();
  std::string v = values->empty() ? std::string() : values->front();
  auto bad = [&] { return Fail(gofmt::Sprintf("invalid grpc-timeout: %s", v)); };
  if (v.size() < 2 || v.size() > 9) return bad();
  int64_t n = 0;
  for (size_t i = 0; i + 1 < v.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(v[i]))) return bad();
    n = n * 10 + (v[i] - '0');
  }
  using namespace std::chrono;
  switch (v.back()) {
    case 'H': return std::optional<nanoseconds>(hours(n));
    case 'M': return std::optional<nanoseconds>(minutes(n));
    case 'S': return std::optional<nanoseconds>(seconds(n));
    case 'm': return std::optional<nanoseconds>(milliseconds(n));
    case 'u': return std::optional<nanoseconds>(microseconds(n));
    case 'n': return std::optional<nanoseconds>(nanoseconds(n));
    default: return bad();
  }
}

void AddResponseMetadataHeaders(const Metadata& md, http::Headers& headers) {
  for (const auto& [k, values] : md.map()) {
    std::string name = CanonicalHeaderKey(std::string(kMetadataPrefix) + k);
    for (const auto& v : values) headers.Append(name, v);
  }
}

}  // namespace orvane::gateway
