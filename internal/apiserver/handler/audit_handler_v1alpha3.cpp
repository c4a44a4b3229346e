// The audit log itself: lists, records, exports, clean-ups and retention.
#include <functional>
#include <optional>
#include <span>

#include "internal/apiserver/handler/audit_export.h"
#include "internal/apiserver/handler/audit_export_slots.h"
#include "internal/apiserver/handler/audit_handler.h"
#include "internal/apiserver/handler/audit_handler_detail.h"
#include "internal/domain/audit_store_tables.h"
#include "internal/infra/log/log.h"
#include "internal/infra/utils/accept_language.h"
#include "pkg/gateway/body_stream.h"
#include "pkg/rpc/call.h"
#include "pkg/rpc/status.h"
#include "pkg/validate/validate.h"

namespace orvane::apiserver::handler {
namespace {

using namespace audit_detail;

// The filters of a list or export request, whichever message carries them.
template <class Req>
domain::AuditQuery AuditFilters(const Req& req) {
  // Leaves Start and End alone: the callers set them once the bounds are read and checked.
  domain::AuditQuery q;
  q.AuditName = req.audit_name();
  q.ResourceName = req.source_name();
  q.ResourceType = req.source_type();
  q.SearchUser = req.search_user();
  q.ClusterName = req.cluster_name();
  // Decided at compile time: a request message without a product field, such as the one for
  // Kubernetes audits, leaves QProduct at its default.
  if constexpr (requires { req.qproduct(); }) q.QProduct = req.qproduct();
  // The store works with plain numbers, so the enum values go on as they are, `failed` as 2 for
  // example.
  q.Status = static_cast<int32_t>(req.status());
  q.SearchType = static_cast<int32_t>(req.search_type());
  return q;
}

// The declared rules, then the page-size bound of this handler, reported
// together.
template <class Req>
Result<void> CheckListRequest(const Req& req, std::string_view message) {
  // Collects the complaints of both checks, so that a caller with several mistakes learns of them
  // in one answer. It stays empty for a good request.
  std::string text;
  if (auto v = validate::ValidateAll(&req); !v) text = v.error().text();
  if (req.page_size() > kAuditMaxPageSize) {
    if (!text.empty()) text += "; ";
    // Worded like the messages of the declared rules, so the joined text reads as one list. A size
    // of 1001 gives "invalid ListAuditsRequest.PageSize: value must be less than or equal to
    // 1000".
    text += "invalid " + std::string(message) + ".PageSize: value must be less than or equal to " +
            std::to_string(kAuditMaxPageSize);
  }
  if (!text.empty()) return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, text));
  return Ok();
}

// Window and paging of a list; the query filled in.
template <class Req>
Result<std::pair<int64_t, int64_t>> ListWindowAndPage(const Req& req, std::string_view message,
                                                      domain::AuditQuery& q) {
  if (auto ok = CheckListRequest(req, message); !ok) return std::unexpected(ok.error());
  auto start = ListBound(req.start(), true);
  if (!start) return std::unexpected(start.error());
  auto end = ListBound(req.end(), false);
  if (!end) return std::unexpected(end.error());
  // Both bounds must pass this check before CheckWindow compares them: with the smallest and
  // largest 64-bit numbers the span between them would not fit into 64 bits.
  if (auto ok = CheckStorableTime(*start, true, "start"); !ok) return std::unexpected(ok.error());
  if (auto ok = CheckStorableTime(*end, true, "end"); !ok) return std::unexpected(ok.error());
  if (auto ok = CheckWindow(*start, *end); !ok) return std::unexpected(ok.error());
  // `q` is written only after all checks have passed; on a refusal the caller's query is as it
  // was.
  q = AuditFilters(req);
  q.Start = *start;
  q.End = *end;
  const int64_t size = req.page_size();
  // `size` is 64 bits wide, so the product is too: page 2147483647 of size 1000 gives
  // 2147483646000. Page 3 of size 10 gives 20, and page 0 gives -size, which is left to the
  // service.
  const int64_t offset = size * (static_cast<int64_t>(req.page()) - 1);
  return std::make_pair(offset, size);
}

// The window and filters of an export. It differs from a list in that both bounds must be numbers,
// so "" is refused, and there is no paging. The order of the checks matters as it does for lists:
// the range of each bound first, then the span.
template <class Req>
Result<domain::AuditQuery> ExportQuery(const Req& req) {
  auto start = ExportBound(req.start(), "start");
  if (!start) return std::unexpected(start.error());
  auto end = ExportBound(req.end(), "end");
  if (!end) return std::unexpected(end.error());
  if (auto ok = CheckStorableTime(*start, true, "start"); !ok) return std::unexpected(ok.error());
  if (auto ok = CheckStorableTime(*end, true, "end"); !ok) return std::unexpected(ok.error());
  if (auto ok = CheckWindow(*start, *end); !ok) return std::unexpected(ok.error());
  domain::AuditQuery q = AuditFilters(req);
  q.Start = *start;
  q.End = *end;
  return q;
}

// Copies one record into a list item, for both kinds of audit. The id and the creation time, in
// milliseconds, travel as decimal text, the same form in which a request gives its window.
template <class Info, class Row>
void FillInfo(Info* info, const Row& row) {
  info->set_id(std::to_string(row.Id));
  info->set_audit_name(row.AuditName);
  info->set_resource_type(row.ResourceType);
  info->set_resource_name(row.ResourceName);
  info->set_cluster_name(row.ClusterName);
  if constexpr (requires { info->set_qproduct(row.QProduct); }) info->set_qproduct(row.QProduct);
  // A stored number the enum does not know is shown as `all`, so that no undefined status goes
  // out.
  info->set_status(auditv3pb::StatusType_IsValid(row.Status) ? static_cast<auditv3pb::StatusType>(row.Status)
                                                              : auditv3pb::all);
  info->set_user(row.User);
  info->set_client(row.Client);
  info->set_ip(row.Ip);
  info->set_created_at(std::to_string(row.CreatedAt.UnixMS()));
}

// The export lines of the records, one per record, its cells in the
// header's order, read from the record as each line is written.
template <class Row>
class RecordLines final : public AuditExportLines {
 public:
  // Keeps a reference to the rows and a view of the language, copying neither. An object of this
  // class may live only as long as the batch it was made for, and the language text must outlive
  // it.
  RecordLines(const std::vector<Row>& rows, std::string_view language) : rows_(rows), language_(language) {}
  size_t size() const override { return rows_.size(); }
  // The order of these calls is the order of the columns, so a change here needs the same change
  // in the headers of both languages.
  void Cells(size_t i, const AuditCellSink& cell) const override {
    const Row& row = rows_[i];
    cell(row.AuditName);
    cell(row.ResourceType);
    cell(row.ResourceName);
    cell(row.ClusterName);
    // Only records with a product have this cell, just as only their header has the column.
    // Without the condition each later cell of a Kubernetes record would move one column to the
    // right.
    if constexpr (requires { row.QProduct; }) cell(row.QProduct);
    cell(domain::AuditStatusText(language_, row.Status));
    cell(row.User);
    cell(row.Client);
    cell(row.Ip);
    // UTC, written with a Z and in whole seconds: 1589965560800 becomes 2020-05-20T09:06:00Z.
    cell(row.CreatedAt.UTC().Format("2006-01-02T15:04:05Z07:00"));
  }

 private:
  const std::vector<Row>& rows_;
  std::string_view language_;
};

Error ExportsBusy() {
  return rpc::StatusError(rpc::Code::kResourceExhausted,
                          "too many audit exports are running at once: try again in a moment");
}

constexpr std::string_view kCsvContentType = "application/csv; filename=text/csv";
constexpr std::string_view kXlsxContentType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// Reads an export's rows, handing them to the sink batch by batch.
template <class Row>
using ReadBatches = std::function<Result<void>(const domain::AuditBatchSink<Row>&)>;

// Writes one export: the rows read in batches go into the file as they come.
// Through the REST gateway the file goes to the client as it is written
// (CSV), or once the workbook is complete, from its temporary file (XLSX):
// memory holds a batch of rows and a piece of the file, whatever the export's
// size. A direct gRPC call gets the file in its one answer, up to `byteLimit`
// bytes. Once the first byte has gone out, a failure cuts the transfer
// short (the status cannot change any more) and is logged.
template <class Row>
class ExportRun {
 public:
  // Holds the context, header and temporary directory without copying them, so the caller must
  // keep them alive until Run returns. An object serves one export, since its record count starts
  // at 0 and only grows.
  ExportRun(const Context& ctx, int exportType, std::span<const std::string_view> header, size_t byteLimit,
            const std::string& tempDir)
      : ctx_(ctx), excel_(exportType == auditv3pb::Excel), csv_(exportType == auditv3pb::Csv), header_(header),
        language_(utils::GetDefaultLanguage(ctx)), byteLimit_(byteLimit), tempDir_(tempDir),
        stream_(gateway::BodyStreamOf(ctx)) {}

  Result<google::api::HttpBody> Run(const ReadBatches<Row>& read) {
    if (excel_) return Xlsx(read);
    if (csv_) return Csv(read);
    // Neither type: an empty file, as the CSV one is named.
    if (stream_ != nullptr) {
      // Only the head goes out, followed by no bytes.
      if (auto ok = Start(); !ok) return Fail(ok.error());
      return google::api::HttpBody();
    }
    return Whole(std::string());
  }

 private:
  std::string_view ContentType() const { return excel_ ? kXlsxContentType : kCsvContentType; }

  // Puts the file name on the call's response header. A context without a server call has nowhere
  // to keep it; that is logged, and the export goes on without the name.
  void SetFileHeader() const {
    const std::string file = std::string("Audit.") + (excel_ ? "xlsx" : "csv");
    if (!rpc::SetHeader(ctx_, "content-disposition", "inline; filename=" + file)) {
      log::Errorf("set grpc headers error: %s", "the call carries no response header");
    }
  }

  // The head of the streamed file.
  Result<void> Start() {
    // Has to come first, as the stream is given the call's header as it stands two lines below.
    // Set later, the file name would not reach the client.
    SetFileHeader();
    const rpc::ServerCall* call = rpc::CallOf(ctx_);
    return stream_->Start(ContentType(), call != nullptr ? call->header() : Metadata());
  }

  // The file in one answer.
  Result<google::api::HttpBody> Whole(std::string data) const {
    SetFileHeader();
    google::api::HttpBody body;
    body.set_content_type(std::string(ContentType()));
    body.set_data(std::move(data));
    return body;
  }

  Error TooLarge(size_t bytes) const {
    return rpc::StatusError(rpc::Code::kInvalidArgument,
                            "the export of " + std::to_string(records_) + " records takes " + std::to_string(bytes) +
                                " bytes, more than the " + std::to_string(byteLimit_) +
                                " one file may hold: narrow the time window or the filters");
  }

  // A failure once the head is out: logged, the transfer cut short.
  Error Stopped(const Error& err) {
    log::Errorf("export audit stopped after %d records: %s", records_, err);
    stream_->Abort();
    return err;
  }

  Result<google::api::HttpBody> Csv(const ReadBatches<Row>& read) {
    // The writer's callback can only say yes or no, so the reason for a no is left here for the
    // code after it. Each path that returns false sets it first.
    std::optional<Error> sinkError;
    std::string whole;
    size_t bytes = 0;
    AuditCsvWriter writer(header_, [&](std::string_view piece) {
      if (stream_ == nullptr) {
        // Past the limit the bytes are only counted, to tell the size.
        bytes += piece.size();
        if (bytes <= byteLimit_) {
          whole.append(piece);
        } else {
          // Swapping with an empty string gives the memory back, which clear() need not do. With a
          // limit of 100 and pieces of 60 bytes, the second piece makes 120: the first 60 are
          // dropped and later pieces only add to the count.
          std::string().swap(whole);
        }
        // Goes on even past the limit, so that the refusal can name the full number of records and
        // bytes.
        return true;
      }
      // The head waits for the first piece. Until then a store failure can still be answered with
      // a proper status.
      if (!stream_->started()) {
        if (auto ok = Start(); !ok) {
          sinkError = ok.error();
          return false;
        }
      }
      if (!stream_->Write(piece)) {
        sinkError = rpc::StatusError(rpc::Code::kCanceled, "the client is gone");
        return false;
      }
      return true;
    });
    auto done = read([&](std::vector<Row>& rows) -> Result<void> {
      const RecordLines<Row> lines(rows, language_);
      // Reading the error relies on Add returning false only when the callback did, since the
      // callback is what sets it.
      if (!writer.Add(lines)) return Fail(*sinkError);
      // Counted after the whole batch was added, so the number logged for a broken transfer leaves
      // out the batch that failed.
      records_ += rows.size();
      return Ok();
    });
    // Hands over what the writer still holds, and only after a complete read. On a failed read it
    // would send the first bytes of a file that is to be answered with an error.
    if (done && !writer.Finish()) done = Fail(*sinkError);
    if (!done) {
      // The order tells the causes apart. Once started, the transfer is cut. Not started but with
      // a sink error, the head itself failed, and that error is returned as it is. Otherwise the
      // store failed and gets the usual service answer.
      if (stream_ != nullptr && stream_->started()) return Fail(Stopped(done.error()));
      if (sinkError) return Fail(*sinkError);
      return Fail(ServiceError(done.error()));
    }
    if (stream_ != nullptr) return google::api::HttpBody();
    if (bytes > byteLimit_) return Fail(TooLarge(bytes));
    return Whole(std::move(whole));
  }

  Result<google::api::HttpBody> Xlsx(const ReadBatches<Row>& read) {
    // The whole workbook is made before anything is sent, so a failure up to here is a normal
    // error answer even with a stream present.
    auto written = WriteBook(read);
    if (!written) return Fail(written.error());
    // `written` owns the writer and must stay in scope until the copying below is done.
    auto& book = **written;
    if (stream_ == nullptr) {
      auto size = book.Size();
      if (!size) return Fail(WriteError(size.error()));
      // The size is known from the finished file, so a workbook over the limit is refused before
      // any of it is read into memory.
      if (*size > byteLimit_) return Fail(TooLarge(*size));
      std::string data;
      data.reserve(*size);
      auto copied = book.CopyTo([&](std::string_view piece) {
        data.append(piece);
        return true;
      });
      if (!copied) return Fail(WriteError(copied.error()));
      return Whole(std::move(data));
    }
    if (auto ok = Start(); !ok) return Fail(ok.error());
    // A refused Write ends the copying with an error. The head is already out by then, so the
    // failure cuts the transfer short.
    if (auto copied = book.CopyTo([&](std::string_view piece) { return stream_->Write(piece); }); !copied) {
      return Fail(Stopped(copied.error()));
    }
    return google::api::HttpBody();
  }

  // The complete workbook in its temporary file.
  Result<std::unique_ptr<AuditXlsxWriter>> WriteBook(const ReadBatches<Row>& read) {
    auto book = AuditXlsxWriter::Create(header_, tempDir_);
    if (!book) return Fail(WriteError(book.error()));
    // A failed write comes back through the service and looks like a failed read. Keeping it here
    // tells the two apart: a write failure is answered as Internal, a store failure through
    // ServiceError.
    std::optional<Error> writeError;
    auto done = read([&](std::vector<Row>& rows) -> Result<void> {
      const RecordLines<Row> lines(rows, language_);
      if (auto ok = (*book)->Add(lines); !ok) {
        writeError = ok.error();
        return ok;
      }
      records_ += rows.size();
      return Ok();
    });
    if (!done) return Fail(writeError ? WriteError(*writeError) : ServiceError(done.error()));
    // The workbook is finished only here, so its size and content are taken after this call and
    // not before.
    if (auto ok = (*book)->Close(); !ok) return Fail(WriteError(ok.error()));
    return book;
  }

  static Error WriteError(const Error& err) {
    log::Errorf("export audit write error: %s", err);
    return rpc::StatusError(rpc::Code::kInternal, err.text());
  }

  const Context& ctx_;
  const bool excel_;
  const bool csv_;
  std::span<const std::string_view> header_;
  // A string of its own, because each batch's RecordLines holds a view of it.
  const std::string language_;
  const size_t byteLimit_;
  const std::string& tempDir_;
  // Null for a direct gRPC call, which gets the file in its answer. The stream belongs to the
  // gateway and is not deleted here.
  gateway::BodyStream* const stream_;
  size_t records_ = 0;
};

}  // namespace

Result<auditv3pb::ListAuditsResponse> AuditHandler::ListAudits(const Context& ctx,
                                                              const auditv3pb::ListAuditsRequest& req) {
  domain::AuditQuery q;
  auto page = ListWindowAndPage(req, "ListAuditsRequest", q);
  if (!page) return Fail(page.error());
  // Comes after the checks of the request, so a malformed one gets its own refusal even when the
  // server runs without auditing.
  if (auto on = Enabled(); !on) return Fail(on.error());
  auto got = AuditService->ListAudits(ctx, q, page->first, page->second);
  if (!got) return Fail(ServiceError(got.error()));
  auditv3pb::ListAuditsResponse out;
  for (const auto& row : got->Rows) FillInfo(out.add_items(), row);
  out.mutable_pagination()->set_total(static_cast<int32_t>(got->Total));
  // Page and size are the caller's own values sent back; only the total comes from the store.
  out.mutable_pagination()->set_page(req.page());
  out.mutable_pagination()->set_page_size(req.page_size());
  return out;
}

Result<auditv3pb::ListKubeAuditsResponse> AuditHandler::ListKubeAudits(const Context& ctx,
                                                                      const auditv3pb::ListKubeAuditsRequest& req) {
  domain::AuditQuery q;
  auto page = ListWindowAndPage(req, "ListKubeAuditsRequest", q);
  if (!page) return Fail(page.error());
  if (auto on = Enabled(); !on) return Fail(on.error());
  // The same path as ListAudits over the other table; its items differ only in having no product
  // to fill in.
  auto got = AuditService->ListKubeAudits(ctx, q, page->first, page->second);
  if (!got) return Fail(ServiceError(got.error()));
  auditv3pb::ListKubeAuditsResponse out;
  for (const auto& row : got->Rows) FillInfo(out.add_items(), row);
  out.mutable_pagination()->set_total(static_cast<int32_t>(got->Total));
  out.mutable_pagination()->set_page(req.page());
  out.mutable_pagination()->set_page_size(req.page_size());
  return out;
}

Result<auditv3pb::GetAuditDetailResponse> AuditHandler::GetAuditDetail(const Context& ctx,
                                                                      const auditv3pb::GetAuditDetailRequest& req) {
  if (auto on = Enabled(); !on) return Fail(on.error());
  auto row = AuditService->GetAuditDetail(ctx, req.id());
  if (!row) return Fail(ServiceError(row.error()));
  auditv3pb::GetAuditDetailResponse out;
  // The answer carries only the stored detail text, not the other fields of the record.
  out.set_audit(row->Detail);
  return out;
}

Result<auditv3pb::GetKubeAuditDetailResponse> AuditHandler::GetKubeAuditDetail(
    const Context& ctx, const auditv3pb::GetKubeAuditDetailRequest& req) {
  if (auto on = Enabled(); !on) return Fail(on.error());
  auto row = AuditService->GetKubeAuditDetail(ctx, req.id());
  if (!row) return Fail(ServiceError(row.error()));
  auditv3pb::GetKubeAuditDetailResponse out;
  out.set_audit(row->Detail);
  return out;
}

Result<google::api::HttpBody> AuditHandler::ExportKubeAudits(const Context& ctx,
                                                            const auditv3pb::ExportKubeAuditsRequest& req) {
  auto q = ExportQuery(req);
  if (!q) return Fail(q.error());
  if (auto on = Enabled(); !on) return Fail(on.error());
  // Taken after all checks, so a refused request uses up no turn. The variable must live to the
  // end of the method, because holding it is what keeps the turn while the file is read and sent.
  auto turn = exportSlots_->Acquire();
  if (!turn) return Fail(ExportsBusy());
  // Chooses the header line only; ExportRun finds the language again for the status texts. A
  // language other than zh-CN gets the English header.
  const bool zh = utils::GetDefaultLanguage(ctx) == "zh-CN";
  ExportRun<domain::KubeAudit> run(ctx, req.export_type(),
                                   zh ? domain::kKubeAuditCsvHeaderZh : domain::kKubeAuditCsvHeaderEn,
                                   exportByteLimit_, exportTempDir_);
  return run.Run([&](const domain::AuditBatchSink<domain::KubeAudit>& sink) {
    return AuditService->ExportKubeAuditsInBatches(ctx, *q, domain::kExportBatchRows, sink);
  });
}

Result<google::api::HttpBody> AuditHandler::ExportAudits(const Context& ctx, const auditv3pb::ExportAuditsRequest& req) {
  auto q = ExportQuery(req);
  if (!q) return Fail(q.error());
  if (auto on = Enabled(); !on) return Fail(on.error());
  // Both export methods draw on the same turns, so a running Kubernetes export counts against this
  // one as well.
  auto turn = exportSlots_->Acquire();
  if (!turn) return Fail(ExportsBusy());
  const bool zh = utils::GetDefaultLanguage(ctx) == "zh-CN";
  ExportRun<domain::Audit> run(ctx, req.export_type(), zh ? domain::kAuditCsvHeaderZh : domain::kAuditCsvHeaderEn,
                               exportByteLimit_, exportTempDir_);
  // The lambda refers to the local query and context, which is fine because Run calls it before it
  // returns.
  return run.Run([&](const domain::AuditBatchSink<domain::Audit>& sink) {
    return AuditService->ExportAuditsInBatches(ctx, *q, domain::kExportBatchRows, sink);
  });
}

Result<auditv3pb::ClearKubeAuditsNowResponse> AuditHandler::ClearKubeAuditsNow(
    const Context& ctx, const auditv3pb::ClearKubeAuditsNowRequest& req) {
  // A period of 0 or less stops here, before anything can be deleted.
  if (auto ok = CheckDays(req.days()); !ok) return Fail(ok.error());
  if (auto on = Enabled(); !on) return Fail(on.error());
  // A clean-up uses ClearError, as its deletion may run into rows locked by another one. The
  // setting methods use ServiceError instead.
  if (auto r = AuditService->ClearKubeAuditsNow(ctx, req.days()); !r) return Fail(ClearError(r.error()));
  return auditv3pb::ClearKubeAuditsNowResponse();
}

Result<auditv3pb::SetAutoClearKubeAuditSettingResponse> AuditHandler::SetAutoClearKubeAuditSetting(
    const Context& ctx, const auditv3pb::SetAutoClearKubeAuditSettingRequest& req) {
  if (auto ok = CheckDays(req.days()); !ok) return Fail(ok.error());
  if (auto on = Enabled(); !on) return Fail(on.error());
  if (auto r = AuditService->SetAutoClearKubeAuditSetting(ctx, req.days()); !r) return Fail(ServiceError(r.error()));
  return auditv3pb::SetAutoClearKubeAuditSettingResponse();
}

Result<auditv3pb::ClearAuditsNowResponse> AuditHandler::ClearAuditsNow(const Context& ctx,
                                                                      const auditv3pb::ClearAuditsNowRequest& req) {
  if (auto ok = CheckDays(req.days()); !ok) return Fail(ok.error());
  if (auto on = Enabled(); !on) return Fail(on.error());
  // As for the Kubernetes records, a lock held too long reaches the caller as a translatable
  // message.
  if (auto r = AuditService->ClearAuditsNow(ctx, req.days()); !r) return Fail(ClearError(r.error()));
  return auditv3pb::ClearAuditsNowResponse();
}

Result<auditv3pb::SetAutoClearAuditSettingResponse> AuditHandler::SetAutoClearAuditSetting(
    const Context& ctx, const auditv3pb::SetAutoClearAuditSettingRequest& req) {
  if (auto ok = CheckDays(req.days()); !ok) return Fail(ok.error());
  if (auto on = Enabled(); !on) return Fail(on.error());
  if (auto r = AuditService->SetAutoClearAuditSetting(ctx, req.days()); !r) return Fail(ServiceError(r.error()));
  return auditv3pb::SetAutoClearAuditSettingResponse();
}

Result<auditv3pb::GetExportURIResponse> AuditHandler::GetExportURI(const Context&,
                                                                  const auditv3pb::GetExportURIRequest& req) {
  auditv3pb::GetExportURIResponse out;
  // Answered from constants, without asking for the service, so the paths are told even when
  // auditing is off. A module number outside the two known ones is refused and not given a default
  // path.
  switch (req.module()) {
    case auditv3pb::audit: out.set_uri(std::string(domain::kAuditExportUri)); break;
    case auditv3pb::kube_audit: out.set_uri(std::string(domain::kKubeAuditExportUri)); break;
    default: return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, "module is not supported"));
  }
  out.set_method(auditv3pb::GET);
  return out;
}

}  // namespace orvane::apiserver::handler
