#include "internal/auditserver/event_rows.h"

#include <chrono>
#include <cstdio>

#include <openssl/evp.h>

#include <initializer_list>
#include <memory>

#include "internal/infra/log/log.h"

namespace orvane::auditserver {
namespace {

// Longest event id stored as the sender wrote it (the column's width).
constexpr size_t kMaxPlainIdBytes = 64;

// An id that can be stored as it is: 1 to 64 printable ASCII characters.
bool PlainId(std::string_view id) {
  if (id.empty() || id.size() > kMaxPlainIdBytes) return false;
  for (const char c : id) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// 32 hex characters: the event's receive time in milliseconds (12), then
// the first 10 bytes of SHA-256 over the parts, each preceded by its length
// so no two lists of parts give the same input. The time first keeps the
// ids of a batch together in the store's unique key, which then grows at
// its end rather than at a random page for every record.
std::string Digest(const sdktypes::Timestamp& at, std::initializer_list<std::string_view> parts) {
  // Fetched once and a context per thread: every row of a batch takes a
  // digest, and a lookup of the algorithm costs more than hashing an id.
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx{EVP_MD_CTX_new()};
  EVP_MD_CTX* md = ctx.get();
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool ok = kSha256 != nullptr && md != nullptr && EVP_DigestInit_ex(md, kSha256, nullptr) == 1;
  for (const std::string_view p : parts) {
    const uint64_t n = p.size();
    unsigned char size[8];
    for (int i = 0; i < 8; ++i) size[i] = static_cast<unsigned char>(n >> (8 * i));
    ok = ok && EVP_DigestUpdate(md, size, sizeof size) == 1 && EVP_DigestUpdate(md, p.data(), p.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(md, sum, &len) == 1 && len >= 10;
  // Without a digest the row goes without an id: stored, only not
  // recognised when it comes again.
  if (!ok) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  const uint64_t ms = static_cast<uint64_t>(at.UnixMilli()) & 0xFFFF'FFFF'FFFFull;
  for (int i = 0; i < 12; ++i) out[i] = kHex[(ms >> (4 * (11 - i))) & 0x0F];
  for (size_t i = 0; i < 10; ++i) {
    out[12 + 2 * i] = kHex[sum[i] >> 4];
    out[12 + 2 * i + 1] = kHex[sum[i] & 0x0F];
  }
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

AuditRow PlatformRow(const sdktypes::Audit& event) {
  AuditRow r = CommonRow(event);
  r.QProduct = ProductOf(event.ApiVersion);
  if (PlainId(event.AuditID)) {
    r.EventId = event.AuditID;
  } else if (!event.AuditID.empty()) {
    r.EventId = Digest(event.RequestReceivedTimestamp, {"platform", event.AuditID});
  } else if (!r.Detail.empty()) {
    r.EventId = Digest(event.RequestReceivedTimestamp, {"platform-detail", r.Detail});
  }
  return r;
}

AuditRow KubeRow(const sdktypes::Audit& event, std::string_view clusterId) {
  AuditRow r = CommonRow(event);
  if (!event.AuditID.empty()) {
    r.EventId = Digest(event.RequestReceivedTimestamp, {"kube", clusterId, event.AuditID, event.Stage});
  } else if (!r.Detail.empty()) {
    r.EventId = Digest(event.RequestReceivedTimestamp, {"kube-detail", clusterId, r.Detail});
  }
  return r;
}

}  // namespace orvane::auditserver
