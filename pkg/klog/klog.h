// Log output of the Kubernetes client libraries. The libraries write through
// these functions; the process installs a sink that routes them into its own
// logger. Without a sink, nothing is written.
#pragma once

#include <functional>
#include <source_location>
#include <string_view>

namespace orvane::klog {

enum class Severity { kInfo, kError };

// verbosity is the client's V level (0 for plain info); errors have 0.
// `where` is the code that wrote the message.
using Sink = std::function<void(Severity severity, int verbosity, std::string_view message,
                                const std::source_location& where)>;

void SetSink(Sink sink);

void Info(std::string_view message, std::source_location where = std::source_location::current());  // verbosity 0
void V(int verbosity, std::string_view message, std::source_location where = std::source_location::current());
void Error(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace orvane::klog
