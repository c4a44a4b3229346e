// An OTLP/gRPC trace collector for tests and local runs: it accepts Export
// calls, keeps every span it received, and can append each one to a file as
// a JSON line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/base/result.h"

namespace orvane::standins {

// One received span, flattened.
struct ReceivedSpan {
  std::string trace_id, span_id, parent_span_id;  // hex
  std::string name;
  int kind = 0;
  int status_code = 0;
  std::string status_message;
  std::vector<std::pair<std::string, std::string>> attributes;           // values as text
  std::vector<std::pair<std::string, std::string>> resource_attributes;  // values as text
  std::vector<std::string> events;                                       // event names
  std::string scope;

  std::string Attribute(const std::string& key) const;
  std::string ResourceAttribute(const std::string& key) const;
  std::string ToJson() const;
};

class OtlpCollector {
 public:
  OtlpCollector();
  ~OtlpCollector();

  // Listens on host:port (port 0: any free port) and starts serving.
  Result<void> Start(const std::string& host, int port, const std::string& output_file = "");
  int port() const;
  std::vector<ReceivedSpan> Spans() const;
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::standins
