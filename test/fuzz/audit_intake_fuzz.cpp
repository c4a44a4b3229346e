// Fuzzes what the audit server's intakes read from a caller: a platform
// batch (lines of events, each turned into a row) and a Kubernetes body
// (gzip or plain; shipper lines or an event list). Nothing may throw or
// crash, a refused line is named by its number, and the inflated size
// never passes its cap.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/auditsdk/v1alpha1/types/types.h"
#include "internal/auditserver/event_rows.h"
#include "internal/auditserver/gunzip_stream.h"
#include "internal/auditserver/kube_body.h"
#include "internal/auditserver/line_reader.h"

namespace {

namespace as = orvane::auditserver;
constexpr size_t kCap = 1 << 20;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The platform batch: every line an event, or the batch refused.
  size_t rows = 0;
  auto batch = as::ReadLines(input, [&](std::string_view line, size_t) -> orvane::Result<void> {
    auto event = orvane::auditsdk::v1alpha1::types::UnmarshalAudit(line);
    if (!event) return orvane::Fail(event.error());
    as::AuditRow row = as::PlatformRow(*event);
    Check(row.Status == 1 || row.Status == 2);
    Check(row.CreatedAt.size() == 19);  // times are read only for the years 0 to 9999
    ++rows;
    return orvane::Ok();
  }, 4096);
  (void)batch;

  // The Kubernetes body, gzip or plain.
  size_t inflated = 0, lines = 0;
  as::LineReader reader([&](std::string_view, size_t) -> orvane::Result<void> {
    ++lines;
    return orvane::Ok();
  }, 4096);
  as::KubeBodyReader body(reader, kCap);
  orvane::Result<void> read;
  if (as::LooksLikeGzip(input)) {
    read = as::Gunzip(input, kCap, [&](std::string_view piece) {
      inflated += piece.size();
      Check(inflated <= kCap);
      return body.Feed(piece);
    });
  } else {
    read = body.Feed(input);
  }
  if (read) read = body.Finish();
  if (read && body.event_list()) {
    (void)as::ForEachListItem(body.document(), [](const nlohmann::json& item, size_t) -> orvane::Result<void> {
      (void)orvane::auditsdk::v1alpha1::types::UnmarshalAudit(item.dump());
      return orvane::Ok();
    });
  }
  (void)as::QueryValue(input, "cluster");
  return 0;
}
