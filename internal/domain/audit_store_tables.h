// The fixed tables of the audit log's exports and API: status texts and
// column headers per language, the external page events' verbs and
// resource types, and the export routes per log.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace orvane::domain {

// The status text of an export cell: "" for 0 and any unknown number.
inline std::string_view AuditStatusText(std::string_view language, int32_t status) {
  const bool zh = language == "zh-CN";
  if (status == 1) return zh ? "成功" : "Succeeded";
  if (status == 2) return zh ? "失败" : "Failed";
  return "";
}

// Header rows in column order; the platform export has the product module
// as fifth column.
inline constexpr std::array<std::string_view, 10> kAuditCsvHeaderZh = {
    "事件名称", "资源类型", "资源名称", "所属集群", "所属模块", "状态", "操作人", "访问客户端", "源IP地址", "操作时间"};
inline constexpr std::array<std::string_view, 10> kAuditCsvHeaderEn = {
    "Event Name", "Resource Type", "Resource Name", "Cluster", "Qproduct",
    "Status",     "Operator",      "Client",        "Source IP", "Time"};
inline constexpr std::array<std::string_view, 9> kKubeAuditCsvHeaderZh = {
    "事件名称", "资源类型", "资源名称", "所属集群", "状态", "操作人", "访问客户端", "源IP地址", "操作时间"};
inline constexpr std::array<std::string_view, 9> kKubeAuditCsvHeaderEn = {
    "Event Name", "Resource Type", "Resource Name", "Cluster", "Status", "Operator", "Client", "Source IP", "Time"};

// What an identity-server page event is recorded as.
struct ExternalAuditInfo {
  std::string_view Verb;
  std::string_view ResourceType;
};
// By the number of the API's ExternalType; an unknown number has neither.
inline ExternalAuditInfo ExternalAuditType(int32_t type) {
  switch (type) {
    case 0: return {"Login", "User"};
    case 1: return {"Forget", "UserPassword"};
    case 2: return {"Reset", "UserPassword"};
    default: return {};
  }
}

inline constexpr std::string_view kAuditExportUri = "/apis/orvane.io/v1alpha3/audits/export";
inline constexpr std::string_view kKubeAuditExportUri = "/apis/orvane.io/v1alpha3/audits/kube/export";

// The longest window of a list or export, in days and in milliseconds.
inline constexpr int32_t kAuditLimitRangeDays = 30;
inline constexpr int64_t kAuditLimitRangeMs = int64_t{kAuditLimitRangeDays} * 24 * 3600 * 1000;

}  // namespace orvane::domain
