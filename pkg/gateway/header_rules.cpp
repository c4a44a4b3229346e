#include "pkg/gateway/header_rules.h"

#include <array>
#include <cctype>

#include "pkg/base/gofmt.h"

namespace orvane::gateway {
namespace {

constexpr std::array<std::string_view, 24> kPermanentHeaders = {
    "Accept",   "Accept-Charset",  "Accept-Language",   "Accept-Ranges",         "Authorization",
    "Cache-Control", "Content-Type", "Cookie",          "Date",                  "Expect",
    "From",     "Host",            "If-Match",          "If-Modified-Since",     "If-None-Match",
    "If-Schedule-Tag-Match", "If-Unmodified-Since", "Max-Forwards", "Origin",    "Pragma",
    "Referer",  "User-Agent",      "Via",               "Warning"};

constexpr std::string_view kMetadataPrefix = "Grpc-Metadata-";

bool ValidKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

bool ValidValue(std::string_view v) {
  for (char c : v) {
    if (c < 0x20 || c > 0x7e) return false;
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

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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

Result<Metadata> IncomingMetadataFromHeaders(const http::Request& request,
                                             const std::function<void(std::string_view)>& log_dropped,
                                             const std::vector<std::string>& forwarded) {
  auto is_forwarded = [&](std::string_view canonical) {
    for (const std::string& name : forwarded) {
      if (CanonicalHeaderKey(name) == canonical) return true;
    }
    return false;
  };
  Metadata md;
  auto add = [&](std::string_view key, std::string value, bool binary) {
    std::string k = Metadata::NormalizeKey(key);
    if (!ValidKey(k)) {
      if (log_dropped) log_dropped(gofmt::Sprintf("invalid metadata key %q dropped", k));
      return;
    }
    if (!binary && !ValidValue(value)) {
      if (log_dropped) log_dropped(gofmt::Sprintf("metadata value of %q with invalid characters dropped", k));
      return;
    }
    md.Append(k, std::move(value));
  };
  for (const auto& [name, values] : request.headers.map()) {
    std::string canonical = CanonicalHeaderKey(name);
    for (const std::string& value : values) {
      if (canonical == "Authorization") add("authorization", value, false);
      if (is_forwarded(canonical)) add(Metadata::NormalizeKey(canonical), value, false);
      std::string key;
      bool permanent = false;
      for (std::string_view h : kPermanentHeaders) permanent = permanent || h == canonical;
      if (permanent) {
        key = "grpcgateway-" + canonical;
      } else if (canonical.starts_with(kMetadataPrefix) && canonical.size() > kMetadataPrefix.size()) {
        key = canonical.substr(kMetadataPrefix.size());
        if (is_forwarded(key)) {
          // The named header is the only source of this key.
          if (log_dropped) log_dropped(gofmt::Sprintf("header %s dropped: %s is forwarded as it is", canonical, key));
          continue;
        }
        if (key == "Authorization") {
          // A second source of credentials: the identity would no longer be
          // the one that the Authorization header was checked for.
          if (log_dropped) log_dropped(gofmt::Sprintf("header %s dropped: credentials travel in Authorization", canonical));
          continue;
        }
      } else {
        continue;
      }
      if (canonical.ends_with("-Bin")) {
        std::string why;
        auto decoded = DecodeBase64(value, why);
        if (!decoded) return Fail(gofmt::Sprintf("invalid binary header %s: %s", canonical, why));
        add(key, std::move(*decoded), true);
      } else {
        add(key, value, false);
      }
    }
  }
  if (std::string fwd = request.headers.First("X-Forwarded-Host"); !fwd.empty()) {
    add("x-forwarded-host", fwd, false);
  } else if (std::string host = request.headers.First("Host"); !host.empty()) {
    add("x-forwarded-host", host, false);
  }
  if (std::string ip = HostOfAddress(request.remote_address); !ip.empty()) {
    std::string fwd = request.headers.First("X-Forwarded-For");
    add("x-forwarded-for", fwd.empty() ? ip : fwd + ", " + ip, false);
  }
  return md;
}

Result<std::optional<std::chrono::nanoseconds>> GrpcTimeout(const http::Request& request) {
  if (!request.headers.Has("Grpc-Timeout")) return std::optional<std::chrono::nanoseconds>();
  std::string v = request.headers.First("Grpc-Timeout");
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
