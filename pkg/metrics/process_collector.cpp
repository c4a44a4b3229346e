/*
 * Adds series about the running process to a metrics page, reading /proc and the system limits
 * anew each time the page is gathered. AddProcessCollector registers a lambda that turns these
 * readings into text and appends it straight to the page, without storing anything in the
 * registry's families. The lambda runs inside Registry::Expose.
 */
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "pkg/metrics/registry.h"

namespace orvane::metrics {
namespace {

// Writes HELP, TYPE and one unlabelled sample together, so a name should be passed once per page.
void Series(std::string& out, const char* name, const char* type, const char* help, double v) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " +
         FormatValue(v) + "\n";
}

// Fields of /proc/self/stat after the command name.
std::vector<std::string> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  // The command name sits in parentheses and may itself contain spaces or ')', so splitting starts
  // after the last one.
  auto close = line.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 2));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

double BootTime() {
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double v = 0;
      in >> v;
      return v;
    }
    // Drops the rest of the line, so that the next word read is again the key at the start of a
    // line.
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

int OpenFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (auto* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n > 0 ? n - 1 : 0;  // not counting the directory stream itself
}

}  // namespace

void AddProcessCollector(Registry& registry) {
  registry.AddCollector([](std::string& out) {
    // The list is empty when the stat line cannot be read; the series built from it are then left
    // out, while the descriptor series below are still written.
    auto f = StatFields();
    // Field numbers of proc(5), counted from "state" (field 3) as index 0.
    if (f.size() > 21) {
      // CPU and start times are counted in clock ticks and resident memory in pages, while virtual
      // memory is already in bytes. At 100 ticks a second, 250 user and 50 system ticks give 3
      // seconds.
      double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
      double page = static_cast<double>(sysconf(_SC_PAGESIZE));
      Series(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
             (std::stod(f[11]) + std::stod(f[12])) / ticks);
      Series(out, "process_threads", "gauge", "Number of OS threads in the process.", std::stod(f[17]));
      Series(out, "process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.", BootTime() + std::stod(f[19]) / ticks);
      Series(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", std::stod(f[20]));
      Series(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
             std::stod(f[21]) * page);
    }
    Series(out, "process_open_fds", "gauge", "Number of open file descriptors.", OpenFds());
    rlimit lim{};
    // Reports the soft limit, the one in force for the process; the series is left out if the call
    // fails.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      Series(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
             static_cast<double>(lim.rlim_cur));
    }
  });
}

}  // namespace orvane::metrics
