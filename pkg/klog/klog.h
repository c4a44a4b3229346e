// Log output of the Kubernetes client libraries. The libraries write through
// these functions; the process installs a sink that routes them into its own
// logger. Without a sink, nothing is written.
#pragma once

#include <functional>
#include <string_view>

namespace orvane::klog {

enum class Severity { kInfo, kError };

// verbosity is the client's V level (0 for plain info); errors have 0.
using Sink = std::function<void(Severity severity, int verbosity, std::string_view message)>;

void SetSink(Sink sink);

void Info(std::string_view message);             // verbosity 0
void V(int verbosity, std::string_view message);  // verbose info
void Error(std::string_view message);

}  // namespace orvane::klog
