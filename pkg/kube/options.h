// The option kinds of the Kubernetes meta API and how each travels: as query
// parameters (get, list, watch, create, update, patch) or as the JSON body
// (delete).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::kube {

// Query parameters in the order they are added; names may repeat.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct GetOptions {
  std::string resource_version;
};

struct ListOptions {
  std::string label_selector;
  std::string field_selector;
  bool watch = false;
  bool allow_watch_bookmarks = false;
  std::string resource_version;
  std::string resource_version_match;
  std::optional<int64_t> timeout_seconds;
  int64_t limit = 0;
  std::string continue_token;
};

struct CreateOptions {
  std::vector<std::string> dry_run;
  std::string field_manager;
  std::string field_validation;
};
using UpdateOptions = CreateOptions;

struct PatchOptions {
  std::vector<std::string> dry_run;
  std::optional<bool> force;
  std::string field_manager;
  std::string field_validation;
};

struct Preconditions {
  std::optional<std::string> uid;
  std::optional<std::string> resource_version;
};

struct DeleteOptions {
  std::optional<int64_t> grace_period_seconds;
  std::optional<Preconditions> preconditions;
  std::optional<bool> orphan_dependents;
  std::optional<std::string> propagation_policy;
  std::vector<std::string> dry_run;
};

QueryParams ToQuery(const GetOptions& o);
QueryParams ToQuery(const ListOptions& o);
QueryParams ToQuery(const CreateOptions& o);
QueryParams ToQuery(const PatchOptions& o);
// The DeleteOptions object of the request body (kind and apiVersion set).
nlohmann::json ToBody(const DeleteOptions& o);

// Hour-minute-second duration text: 90 s -> "1m30s", 3600 s -> "1h0m0s",
// 1.5 s -> "1.5s", 0 -> "0s", 250 ms -> "250ms".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace orvane::kube
