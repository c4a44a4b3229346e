// The calling thread's stack, as text for the "stacktrace" of an entry.
#pragma once

#include <string>

namespace orvane::log {

// One frame per two lines: the function (demangled, inlined calls included)
// and, indented by a tab, its source file and line from the debug
// information, or the object file and offset when there is none. The frames
// of the logger itself are left out.
std::string CaptureStackTrace();

}  // namespace orvane::log
