/*
 * Carries trace identity and baggage between processes as text in request metadata. Extract turns
 * the headers into values on a context, and Inject writes the values of a context back as headers.
 * Bad input is not reported as an error: an invalid traceparent adds no remote parent, and an
 * unusable baggage member is skipped while its neighbours are kept.
 */
#include "pkg/otel/propagation.h"

#include <cctype>

#include "pkg/http/client.h"

namespace orvane::otel {
namespace {

// Needs exactly two digits per byte: "4b" gives 4 * 16 + 11 = 75. On failure out may be partly
// written, so callers must discard it.
bool ParseHex(std::string_view s, uint8_t* out, size_t n) {
  if (s.size() != 2 * n) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case is not allowed by the format
  };
  for (size_t i = 0; i < n; ++i) {
    int hi = nibble(s[2 * i]), lo = nibble(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

// The cast to unsigned char is needed because isspace is undefined for negative char values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<SpanContext> ParseTraceParent(std::string_view v) {
  v = Trim(v);
  // version-traceid-spanid-flags; later versions may append fields.
  if (v.size() < 55 || v[2] != '-' || v[35] != '-' || v[52] != '-') return std::nullopt;
  uint8_t version;
  if (!ParseHex(v.substr(0, 2), &version, 1) || version == 0xff) return std::nullopt;
  // Version 00 is exactly 55 characters: 2 + 32 + 16 + 2 hex digits and three dashes. A later
  // version may be longer, provided a dash separates what follows.
  if (version == 0 && v.size() != 55) return std::nullopt;
  if (v.size() > 55 && v[55] != '-') return std::nullopt;
  SpanContext sc;
  uint8_t flags;
  if (!ParseHex(v.substr(3, 32), sc.trace_id.data(), 16) || !ParseHex(v.substr(36, 16), sc.span_id.data(), 8) ||
      !ParseHex(v.substr(53, 2), &flags, 1))
    return std::nullopt;
  // All-zero ids are well-formed hex and get this far; they are turned away here.
  if (!sc.valid()) return std::nullopt;
  // Only the lowest bit, the sampled flag, is kept, so flags of 03 are stored as 1.
  sc.flags = flags & 1;
  sc.remote = true;
  return sc;
}

std::string FormatTraceParent(const SpanContext& sc) {
  return "00-" + ToHex(sc.trace_id) + "-" + ToHex(sc.span_id) + (sc.sampled() ? "-01" : "-00");
}

Context Extract(const Context& ctx, const Metadata& md) {
  Context out = ctx;
  if (auto sc = ParseTraceParent(md.First("traceparent"))) {
    // Read only alongside a valid traceparent, since the state has no meaning without its trace.
    // The null span in the value stored below marks the parent as remote.
    sc->trace_state = std::string(Trim(md.First("tracestate")));
    out = out.WithValue(ActiveSpan{nullptr, *sc});
  }
  Baggage baggage;
  // Members from several baggage headers are collected into one list, in order; repeated keys are
  // kept.
  for (const auto& header : md.Get("baggage")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      // For the last member find returns npos: substr then takes all that is left, and rest
      // becomes empty, which ends the loop.
      auto comma = rest.find(',');
      std::string_view member = Trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      member = member.substr(0, member.find(';'));  // properties are not kept
      // Splits at the first '=', so "k=a=b" has the value "a=b".
      auto eq = member.find('=');
      if (eq == std::string_view::npos) continue;
      auto key = Trim(member.substr(0, eq));
      auto value = http::Unescape(Trim(member.substr(eq + 1)), false);
      // A member is dropped if its key is empty or its value cannot be decoded; an empty value is
      // allowed.
      if (key.empty() || !value) continue;
      baggage.entries.emplace_back(std::string(key), *value);
    }
  }
  if (!baggage.entries.empty()) out = out.WithValue(std::move(baggage));
  return out;
}

void Inject(const Context& ctx, Metadata& md) {
  if (const ActiveSpan* active = ctx.Value<ActiveSpan>()) {
    // A local span takes precedence. Without one, the remote parent is passed on, so a process
    // that starts no span still forwards the trace.
    const SpanContext& sc = active->span ? active->span->context() : active->remote;
    if (sc.valid()) {
      md.Set("traceparent", FormatTraceParent(sc));
      if (!sc.trace_state.empty()) md.Set("tracestate", sc.trace_state);
    }
  }
  if (const Baggage* baggage = ctx.Value<Baggage>(); baggage && !baggage->entries.empty()) {
    std::string out;
    for (const auto& [k, v] : baggage->entries) {
      if (!out.empty()) out += ',';
      // Only the value is escaped, "a b" becoming "a%20b"; Extract likewise decodes values and
      // leaves keys as they are.
      out += k + "=" + http::PathEscape(v);
    }
    md.Set("baggage", out);
  }
}

}  // namespace orvane::otel
