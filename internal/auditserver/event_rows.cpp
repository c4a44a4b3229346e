#include "internal/auditserver/event_rows.h"

#include <chrono>
#include <cstdio>

#include <openssl/evp.h>

#include <initializer_list>
#include <memory>
#include <unordered_map>

#include "internal/infra/log/log.h"

namespace orvane::auditserver {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// SHA-256 over the parts, each preceded by its length so no two lists of
// parts give the same input; false when no digest could be taken.
bool Sha256(std::initializer_list<std::string_view> parts, unsigned char (&sum)[EVP_MAX_MD_SIZE]) {
  // Fetched once and a context per thread: every row of a batch takes a
  // digest, and a lookup of the algorithm costs more than hashing a line.
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx{EVP_MD_CTX_new()};
  EVP_MD_CTX* md = ctx.get();
  unsigned int len = 0;
  bool ok = kSha256 != nullptr && md != nullptr && EVP_DigestInit_ex(md, kSha256, nullptr) == 1;
  for (const std::string_view p : parts) {
    const uint64_t n = p.size();
    unsigned char size[8];
    for (int i = 0; i < 8; ++i) size[i] = static_cast<unsigned char>(n >> (8 * i));
    ok = ok && EVP_DigestUpdate(md, size, sizeof size) == 1 && EVP_DigestUpdate(md, p.data(), p.size()) == 1;
  }
  return ok && EVP_DigestFinal_ex(md, sum, &len) == 1 && len >= 16;
}

// The first `bytes` bytes of the parts' digest in hex, appended to `out`.
bool AppendDigest(std::string& out, size_t bytes, std::initializer_list<std::string_view> parts) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  if (!Sha256(parts, sum)) return false;
  for (size_t i = 0; i < bytes; ++i) {
    out.push_back(kHex[sum[i] >> 4]);
    out.push_back(kHex[sum[i] & 0x0F]);
  }
  return true;
}

// The key of an event with an id: the sender-scoped id (a digest of the
// sender and its id, 128 bits), then 128 bits of a digest of the event's
// text. Two events share a key only when the same sender sent the same
// text under the same id: a resend.
std::string KeyWithId(std::initializer_list<std::string_view> scopedId, std::string_view sent) {
  std::string out;
  out.reserve(kKeyWithIdChars);
  // Without a digest the row goes without a key: stored, only not
  // recognised when it comes again.
  if (!AppendDigest(out, kScopedIdChars / 2, scopedId) ||
      !AppendDigest(out, kScopedIdChars / 2, {"sent", sent})) {
    return "";
  }
  return out;
}

// The key of an event without an id: its receive time in milliseconds (12
// hex characters), then 80 bits of a digest of the parts. The time first
// keeps the keys of a batch together in the store's unique key, which then
// grows at its end rather than at a random page for every record.
std::string KeyWithoutId(int64_t unixMilli, std::initializer_list<std::string_view> parts) {
  std::string out(12, '0');
  const uint64_t ms = static_cast<uint64_t>(unixMilli) & 0xFFFF'FFFF'FFFFull;
  for (int i = 0; i < 12; ++i) out[i] = kHex[(ms >> (4 * (11 - i))) & 0x0F];
  if (!AppendDigest(out, (kKeyWithoutIdChars - 12) / 2, parts)) return "";
  return out;
}

AuditRow CommonRow(const sdktypes::Audit& e) {
  AuditRow r;
  r.AuditName = e.Verb + "-" + e.ObjectRef.Resource;
  r.ResourceType = e.ObjectRef.Resource;
  r.ResourceName = e.ObjectRef.Name;
  r.ClusterName = e.ClusterName;
  r.Status = e.ResponseStatus.Code >= 100 && e.ResponseStatus.Code < 400 ? 1 : 2;
  r.User = e.ImpersonatedUser.Username.empty() ? e.User.Username : e.ImpersonatedUser.Username;
  r.Client = e.UserAgent;
  r.Ip = e.SourceIPs && !e.SourceIPs->empty() ? e.SourceIPs->front() : "";
  r.CreatedAt = RowTime(e.RequestReceivedTimestamp);
  r.CreatedAtUnix = e.RequestReceivedTimestamp.UnixSeconds();
  auto detail = sdktypes::MarshalAudit(e);
  if (detail) {
    r.Detail = std::move(*detail);
  } else {
    log::Warnw("audit event cannot be written as its detail", "error", detail.error());
  }
  return r;
}

}  // namespace

std::string ProductOf(const std::string& apiVersion) {
  size_t first = apiVersion.find('.');
  if (first == std::string::npos) return "-";
  size_t second = apiVersion.find('.', first + 1);
  if (second == std::string::npos || apiVersion.find('.', second + 1) != std::string::npos) return "-";
  return apiVersion.substr(first + 1, second - first - 1);
}

std::string RowTime(const sdktypes::Timestamp& t) {
  using namespace std::chrono;
  const int64_t secs = t.UnixSeconds();
  int64_t days = secs / 86400;
  int64_t rest = secs % 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  // Written digit by digit (every row takes one): "%04d-%02u-%02u %02d:%02d:%02d".
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", year, static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                  static_cast<int>(rest % 60));
    return buf;
  }
  std::string out(19, ' ');
  auto put = [&](size_t at, int v, int width) {
    for (int k = width - 1; k >= 0; --k, v /= 10) out[at + k] = static_cast<char>('0' + v % 10);
  };
  put(0, year, 4);
  out[4] = '-';
  put(5, static_cast<int>(static_cast<unsigned>(ymd.month())), 2);
  out[7] = '-';
  put(8, static_cast<int>(static_cast<unsigned>(ymd.day())), 2);
  put(11, static_cast<int>(rest / 3600), 2);
  out[13] = ':';
  put(14, static_cast<int>(rest / 60 % 60), 2);
  out[16] = ':';
  put(17, static_cast<int>(rest % 60), 2);
  return out;
}

AuditRow PlatformRow(const sdktypes::Audit& event, std::string_view sent, std::string_view sentId) {
  AuditRow r = CommonRow(event);
  r.QProduct = ProductOf(event.ApiVersion);
  if (sent.empty()) sent = r.Detail;
  if (sentId.empty()) sentId = event.AuditID;
  if (!sentId.empty()) {
    r.EventId = KeyWithId({"platform", event.ApiVersion, event.ClusterName, sentId}, sent);
  } else if (!sent.empty()) {
    r.EventId = KeyWithoutId(event.RequestReceivedTimestamp.UnixMilli(), {"platform", sent});
  }
  return r;
}

AuditRow KubeRow(const sdktypes::Audit& event, std::string_view clusterId, std::string_view sent) {
  AuditRow r = CommonRow(event);
  if (sent.empty()) sent = r.Detail;
  if (!event.AuditID.empty()) {
    r.EventId = KeyWithId({"kube", clusterId, event.AuditID, event.Stage}, sent);
  } else if (!sent.empty()) {
    r.EventId = KeyWithoutId(event.RequestReceivedTimestamp.UnixMilli(), {"kube", clusterId, sent});
  }
  return r;
}

std::string_view SenderScopedId(const AuditRow& row) {
  if (row.EventId.size() != kKeyWithIdChars) return {};
  return std::string_view(row.EventId).substr(0, kScopedIdChars);
}

void NumberIdenticalCopies(std::vector<AuditRow>& rows) {
  // Keys without an id seen so far in the batch, with how often. Most
  // batches hold none twice; the map is only filled for rows without an id.
  std::unordered_map<std::string, uint64_t> seen;
  for (AuditRow& r : rows) {
    if (r.EventId.size() != kKeyWithoutIdChars) continue;
    const uint64_t copy = seen[r.EventId]++;
    if (copy == 0) continue;
    // The receive time stays first; the rest is a digest of the first
    // copy's key and the place of this copy.
    const std::string place = std::to_string(copy);
    std::string key = r.EventId.substr(0, 12);
    if (AppendDigest(key, (kKeyWithoutIdChars - 12) / 2, {"copy", r.EventId, place})) r.EventId = std::move(key);
  }
}

}  // namespace orvane::auditserver
