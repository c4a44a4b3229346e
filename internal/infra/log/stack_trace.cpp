#include "internal/infra/log/stack_trace.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace orvane::log {
namespace {

std::string Demangle(const char* name) {
  if (std::strncmp(name, "_Z", 2) != 0) return name;
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// Frames of the logger itself: its functions, or (for inlined calls, whose
// debug names are not qualified) its source files.
bool IsLoggerFrame(std::string_view function, const char* filename) {
  if (function.starts_with("orvane::log::") || function.starts_with("void orvane::log::")) return true;
  if (filename == nullptr) return false;
  std::string_view f(filename);
  for (std::string_view own : {"/infra/log/log.h", "/infra/log/log.cpp", "/infra/log/stack_trace.cpp"}) {
    if (f.ends_with(own)) return true;
  }
  return false;
}

// The symbol-table name of the function around pc, demangled; empty when unknown.
std::string SymbolName(backtrace_state* state, uintptr_t pc) {
  std::string name;
  backtrace_syminfo(
      state, pc,
      [](void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
        if (symname != nullptr) *static_cast<std::string*>(data) = Demangle(symname);
      },
      [](void*, const char*, int) {}, &name);
  return name;
}

void IgnoreError(void*, const char*, int) {}

int IgnoreTraceFrame(void*, uintptr_t, const char*, int, const char*) { return 0; }

// The debug-information reader, built once for the whole process, with the
// symbol tables and debug information of every loaded object read while
// it is built (about half a second on an idle machine). Left to the first
// traces, every thread that logs an error before the reading has finished
// reads them all again under the dynamic loader's lock: with many threads
// failing at once under load, that took longer than a shutdown may.
backtrace_state* State() {
  static backtrace_state* const state = [] {
    backtrace_state* s = backtrace_create_state(nullptr, /*threaded=*/1, IgnoreError, nullptr);
    if (s != nullptr) backtrace_pcinfo(s, reinterpret_cast<uintptr_t>(&IgnoreTraceFrame), IgnoreTraceFrame, IgnoreError, nullptr);
    return s;
  }();
  return state;
}

struct Collector {
  backtrace_state* state = nullptr;
  std::string out;
  bool skipping = true;  // the logger's own frames come first
  int frames = 0;
};

int OnFrame(void* data, uintptr_t pc, const char* filename, int lineno, const char* function) {
  auto* c = static_cast<Collector*>(data);
  if (pc == 0 || pc == static_cast<uintptr_t>(-1)) return 0;
  Dl_info info{};
  const bool located = ::dladdr(reinterpret_cast<void*>(pc), &info) != 0;
  // The debug name is the plain name ("TestBody") and also covers inlined
  // calls; the symbol name is qualified. Take the symbol's when it is the
  // same function.
  std::string name = function != nullptr ? Demangle(function) : std::string();
  std::string symbol = SymbolName(c->state, pc);
  if (symbol.empty() && located && info.dli_sname != nullptr) symbol = Demangle(info.dli_sname);
  if (name.empty()) {
    name = symbol.empty() ? "??" : symbol;
  } else if (!symbol.empty() && (symbol.find("::" + name + "(") != std::string::npos ||
                                 symbol.starts_with(name + "("))) {
    name = symbol;
  }
  if (c->skipping && IsLoggerFrame(name, filename)) return 0;
  c->skipping = false;
  if (!c->out.empty()) c->out += '\n';
  c->out += name;
  c->out += "\n\t";
  if (filename != nullptr) {
    c->out += filename;
    c->out += ':';
    c->out += std::to_string(lineno);
  } else {
    // No line information: the object and the offset in it, for addr2line.
    char hex[24];
    std::snprintf(hex, sizeof hex, "+0x%zx",
                  static_cast<size_t>(pc - (located ? reinterpret_cast<uintptr_t>(info.dli_fbase) : 0)));
    c->out += located && info.dli_fname ? info.dli_fname : "??";
    c->out += hex;
  }
  return ++c->frames >= 64 ? 1 : 0;
}

}  // namespace

std::string CaptureStackTrace() {
  Collector c;
  c.state = State();
  if (c.state != nullptr) backtrace_full(c.state, /*skip=*/1, OnFrame, IgnoreError, &c);
  return c.out;
}

}  // namespace orvane::log
