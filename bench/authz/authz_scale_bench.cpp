// The in-memory authorizer at the scale of a large installation: per-check
// latency for random callers (p50, p99 from per-check timings), the cost of
// one warm caller, each snapshot's rebuild time, the heap each snapshot
// holds per source binding, and the peak resident size. Sizes come from
// flags (see Usage); the same flags give the same checks, whose granted
// count is printed, and --dump / --export-policy write them out so another
// implementation can be held to identical answers.
#include <malloc.h>
#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench/authz/authz_scale_files.h"
#include "bench/authz/authz_scale_world.h"

namespace orvane::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Settings of one run, filled by Parse and read by Run. dump and exportPolicy stay empty unless
// their flags are given, and Run then writes no such file.
struct Options {
  ScaleSizes sizes;
  int rebuilds = 3;
  int warmIterations = 200000;
  // These two act as switches but are ints, so that Parse can reach them through the same int
  // table as the counts. Run treats a nonzero value as on.
  int callersInCache = 0;
  int keysPerCheck = 0;
  std::string dump, exportPolicy;
};

void Usage() {
  std::fprintf(stderr,
               "usage: authz_scale_bench [--small] [--scale F] [--users N] [--groups N] [--roles N]\n"
               "  [--permissions N] [--folders N] [--folder-bindings N] [--workspaces N] [--members N]\n"
               "  [--fan-out N] [--groups-per-user N] [--platform-roles N] [--checks N] [--seed N]\n"
               "  [--rebuilds N] [--warm N] [--callers-in-cache 0|1] [--keys-per-check 0|1] [--dump FILE]\n"
               "  [--export-policy FILE] [--workspace-parents 0|1]\n"
               "--workspace-parents 1 places each workspace in a folder and gives its own bindings apart, so that\n"
               "  workspace checks also take the folder bindings above it (the policy export knows nothing of that).\n"
               "--scale multiplies the counts given so far (the full-scale defaults, or --small's).\n"
               "--callers-in-cache 1 reads each check's caller names and permission before timing it, as a\n"
               "  server has them in cache right after parsing the request's token.\n"
               "--keys-per-check 1 gives each check the caller's ids, from which it builds the member keys;\n"
               "  by default the keys are built once per caller beforehand, as a request builds them once.\n");
}

// Reads the arguments from left to right into o, so order matters: "--users 100 --scale 0.5" ends
// at 50 users, while "--scale 0.5 --users 100" ends at 100. Returns false on a bad argument and
// also for --help, and o may then be partly changed.
bool Parse(int argc, char** argv, Options& o) {
  auto& s = o.sizes;
  struct IntFlag {
    const char* name;
    int* value;
  };
  // Each row points at the field its number is stored in, so a new integer flag needs a row here,
  // a mention in Usage, and a term in the check at the end if zero must be refused.
  const IntFlag ints[] = {{"--users", &s.users},
                          {"--groups", &s.groups},
                          {"--roles", &s.roles},
                          {"--permissions", &s.permissionsPerRole},
                          {"--folders", &s.folders},
                          {"--folder-bindings", &s.folderBindings},
                          {"--workspaces", &s.workspaces},
                          {"--members", &s.membersPerWorkspace},
                          {"--fan-out", &s.fanOut},
                          {"--groups-per-user", &s.groupsPerUser},
                          {"--platform-roles", &s.platformRolesPerUser},
                          {"--checks", &s.checks},
                          {"--rebuilds", &o.rebuilds},
                          {"--warm", &o.warmIterations},
                          {"--callers-in-cache", &o.callersInCache},
                          {"--keys-per-check", &o.keysPerCheck},
                          {"--workspace-parents", &s.workspaceParents}};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    // Handled before the test for a following value because it takes none. It replaces the whole
    // of the sizes, so counts given earlier are lost; the seed and the workspace-parents switch
    // are put back. Settings held directly in Options, such as the rebuild count, are not touched.
    if (a == "--small") {
      const unsigned seed = s.seed;
      const int parents = s.workspaceParents;
      s = ScaleSizes::Small();
      s.seed = seed;
      s.workspaceParents = parents;
      continue;
    }
    if (a == "-h" || a == "--help") return false;
    // Every flag from here on takes a value. This test comes before the name is looked up, so an
    // unknown flag at the very end is reported as lacking its value, not as unknown.
    if (!hasValue) {
      std::fprintf(stderr, "%s: a value is needed\n", a.c_str());
      return false;
    }
    const std::string v = argv[++i];
    try {
      if (a == "--dump") {
        o.dump = v;
      } else if (a == "--export-policy") {
        o.exportPolicy = v;
      } else if (a == "--seed") {
        s.seed = static_cast<unsigned>(std::stoul(v));
      } else if (a == "--scale") {
        const double f = std::stod(v);
        // Scales how many of each thing there are, but not the per-item sizes such as permissions
        // per role or members per workspace. The product is cut to a whole number and held at 1 or
        // more: 5 at 0.3 is 1.5 and becomes 1. Three folders at 0.5 also become 1, which the last
        // check refuses unless a later flag raises it.
        for (int* n : {&s.users, &s.groups, &s.roles, &s.folders, &s.folderBindings, &s.workspaces, &s.checks})
          *n = std::max(1, static_cast<int>(*n * f));
      } else {
        auto it = std::find_if(std::begin(ints), std::end(ints), [&](const IntFlag& f) { return a == f.name; });
        if (it == std::end(ints)) {
          std::fprintf(stderr, "unknown flag %s\n", a.c_str());
          return false;
        }
        *it->value = std::stoi(v);
      }
    } catch (const std::exception&) {
      // The conversions throw both for text that is no number and for a number out of range, so
      // 3000000000 for an int flag also ends here.
      std::fprintf(stderr, "%s: not a number: %s\n", a.c_str(), v.c_str());
      return false;
    }
  }
  // Checked once after the loop, so a count may pass through a refused value as long as a later
  // flag corrects it. The rebuild count is not among these: with 0, Run leaves the rebuilds out.
  if (s.users < 1 || s.groups < 1 || s.roles < 1 || s.permissionsPerRole < 1 || s.folders < 2 ||
      s.folderBindings < 1 || s.workspaces < 1 || s.membersPerWorkspace < 1 || s.fanOut < 1 || s.checks < 1 ||
      s.platformRolesPerUser < 1) {
    std::fprintf(stderr, "every count must be positive (at least two folders)\n");
    return false;
  }
  return true;
}

// Heap in use: small blocks plus the ones mapped on their own, and the
// snapshots' arrays mapped on huge pages (outside malloc).
double HeapBytes() {
  // mallinfo2 reports its sizes as size_t, where the older mallinfo has int fields too small for
  // heaps of several GiB. Run takes the difference of two calls for each snapshot, so whatever was
  // allocated before cancels out.
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd + authz::mappedSnapshotBytes());
}

// The high-water mark of the whole process, which does not fall when memory is freed. Run reads it
// after the rebuilds, so it covers the generated source objects and any moment when an old and a
// new snapshot were both held.
double PeakRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;  // kilobytes on Linux
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double MiB(double bytes) { return bytes / (1024.0 * 1024.0); }

template <class F>
double TimeSeconds(F&& f) {
  const auto t0 = Clock::now();
  f();
  return Seconds(Clock::now() - t0);
}

// Counts the instructions this thread runs in user space, where the kernel
// allows it (perf_event_paranoid 2 or lower); a load on the machine does not
// change the count.
class InstructionCounter {
 public:
  // The event is not opened disabled, so it counts from here on without a further call. Where the
  // kernel refuses, fd_ is negative and ok() is false, and the benchmark goes on without the
  // counts.
  InstructionCounter() {
    perf_event_attr a{};
    a.type = PERF_TYPE_HARDWARE;
    a.size = sizeof a;
    a.config = PERF_COUNT_HW_INSTRUCTIONS;
    a.exclude_kernel = 1;
    a.exclude_hv = 1;
    // Made as a raw system call, since glibc has no wrapper for it. Pid 0 with cpu -1 follows the
    // calling thread on whatever core it runs; the second -1 puts the event in no group.
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, 0));
  }
  ~InstructionCounter() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // A running total since the constructor, so a caller subtracts two reads. No read format was
  // asked for, hence a single 64-bit value comes back. Returns 0 on failure, so without a counter
  // the differences are 0 as well.
  uint64_t read() const {
    uint64_t n = 0;
    if (fd_ < 0 || ::read(fd_, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return 0;
    return n;
  }

 private:
  int fd_ = -1;
};

// The CPU time of this thread: on a loaded machine the wall time of a build
// also counts the time other processes held the core.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Timing {
  double wall = 0, cpu = 0;
};

// The CPU readings lie outside the wall readings, so cpu includes the small cost of taking the
// wall time. It covers the calling thread alone: work that f gave to another thread would show in
// wall but not in cpu.
template <class F>
Timing TimeBoth(F&& f) {
  const double c0 = ThreadCpuSeconds();
  const double wall = TimeSeconds(std::forward<F>(f));
  return Timing{wall, ThreadCpuSeconds() - c0};
}

double Percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())));
  return sorted[i];
}

// Times are in nanoseconds; PrintLatency divides by 1000 to show microseconds.
struct Latency {
  double mean = 0, p50 = 0, p99 = 0, max = 0;
  size_t count = 0, granted = 0;
};

// Takes the timings by value because it sorts them, which leaves the caller's vector in check
// order. Without timings the result is all zeros, so a kind that had no checks still prints a
// line.
Latency Summarise(std::vector<double> ns, size_t granted) {
  Latency l;
  l.count = ns.size();
  l.granted = granted;
  if (ns.empty()) return l;
  std::sort(ns.begin(), ns.end());
  double sum = 0;
  for (double v : ns) sum += v;
  l.mean = sum / static_cast<double>(ns.size());
  l.p50 = Percentile(ns, 0.50);
  l.p99 = Percentile(ns, 0.99);
  l.max = ns.back();
  return l;
}

void PrintLatency(const char* what, const Latency& l) {
  std::printf("  %-10s %7zu checks, %7zu granted: p50 %8.3f us  p99 %8.3f us  mean %8.3f us  max %9.1f us\n", what,
              l.count, l.granted, l.p50 / 1000, l.p99 / 1000, l.mean / 1000, l.max / 1000);
}

// Reads what the check reads of its caller (its keys, or with keysPerCheck
// its ids) and the permission of c, so that the check finds them in cache.
void TouchCaller(const ScaleWorld& world, const Check& c, bool keysPerCheck) {
  // Volatile, so that the compiler must carry out the write at the end and with it the reads that
  // feed n. The value itself has no use.
  static volatile size_t sink = 0;
  size_t n = 0;
  if (keysPerCheck) {
    const CallerRecord& caller = world.callers[c.user];
    // The size alone would read just the string object; the first character also brings in the
    // start of its text, which may lie elsewhere in memory.
    n = caller.id.size() + static_cast<unsigned char>(caller.id[0]);
    for (const auto& g : caller.groups) n += g.size() + static_cast<unsigned char>(g[0]);
  } else {
    for (const auto& k : world.callerKeys[c.user].Keys()) n += k.hash + static_cast<unsigned char>(k.text[0]);
  }
  n += c.permission.String().size() + static_cast<unsigned char>(c.permission.String()[0]);
  sink = sink + n;
}

// One check asked again and again by the same caller.
double WarmNs(repository::AuthzCacheRepository& repo, const ScaleWorld& world, const Check& c, int iterations,
              bool keysPerCheck) {
  // The volatile sum keeps each answer in use, so the calls cannot be dropped. The clock is read
  // once around the whole loop, so its cost is spread over the iterations, whereas each
  // random-caller timing carries the cost of its own clock reading.
  volatile int sink = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < iterations; ++i) sink = sink + Answer(repo, world, c, keysPerCheck);
  return Seconds(Clock::now() - t0) * 1e9 / iterations;
}

// Builds the world and the snapshots, then asks the checks, and last rebuilds and writes the
// files. The snapshots must be built before the first check, and the file writers need the answers
// and the latency summary. Returns 0, or 1 if a requested file could not be written; the
// measurements are printed by then.
int Run(const Options& o) {
  const auto& s = o.sizes;
  std::printf("scale: %d users, %d groups (%d per caller), %d roles of %d permissions, %d folders (fan-out %d), "
              "%d folder bindings, %d workspaces of %d members; %lld source bindings; %d checks; seed %u\n",
              s.users, s.groups, s.groupsPerUser, s.roles, s.permissionsPerRole, s.folders, s.fanOut,
              s.folderBindings, s.workspaces, s.membersPerWorkspace, static_cast<long long>(s.sourceBindings()),
              s.checks, s.seed);
  std::fflush(stdout);

  // Declared outside the timed lambda so that the world lives on after it. The repository is
  // declared later and so is destroyed before the world.
  std::unique_ptr<ScaleWorld> worldPtr;
  const double generate = TimeSeconds([&] { worldPtr = std::make_unique<ScaleWorld>(s); });
  const ScaleWorld& world = *worldPtr;
  auto repo = world.NewRepository();
  std::printf("generated the source objects in %.2f s (heap %.1f MiB)\n", generate, MiB(HeapBytes()));
  std::printf("caller keys (from the ids, once per request; %s): %.3f us per caller made and dropped, "
              "%.3f us made on fresh memory\n",
              o.keysPerCheck ? "not used: each check builds its own" : "the checks below take them built",
              world.keysBuildNs / 1000, world.keysFirstBuildNs / 1000);

  // First builds, one at a time, each snapshot's heap measured on its own.
  const double h0 = HeapBytes();
  // The heap is measured on these first builds because nothing is replaced yet; in a rebuild the
  // old snapshot's release would be mixed into the difference. Keep each build between its own two
  // heap readings.
  const Timing buildRoles = TimeBoth([&] { repo->refreshRoles(); });
  const double h1 = HeapBytes();
  const Timing buildFolders = TimeBoth([&] { repo->refreshFolders(); });
  const double h2 = HeapBytes();
  const Timing buildWorkspaces = TimeBoth([&] { repo->refreshWorkspaces(); });
  const double h3 = HeapBytes();
  std::printf("first builds (wall / cpu): roles %.3f / %.3f s, folders %.3f / %.3f s, workspaces %.3f / %.3f s\n",
              buildRoles.wall, buildRoles.cpu, buildFolders.wall, buildFolders.cpu, buildWorkspaces.wall,
              buildWorkspaces.cpu);
  std::printf("snapshot heap: roles %.1f MiB (%.0f B per platform grant, %lld grants + %lld role permissions), "
              "folders %.1f MiB (%.0f B per folder binding), workspaces %.1f MiB (%.0f B per workspace binding)\n",
              MiB(h1 - h0), (h1 - h0) / static_cast<double>(s.platformGrants()),
              static_cast<long long>(s.platformGrants()), static_cast<long long>(s.roles) * s.permissionsPerRole,
              MiB(h2 - h1), (h2 - h1) / s.folderBindings, MiB(h3 - h2),
              (h3 - h2) / static_cast<double>(s.workspaceBindings()));
  std::printf("snapshot heap in all: %.1f MiB, %.0f B per source binding\n", MiB(h3 - h0),
              (h3 - h0) / static_cast<double>(s.sourceBindings()));
  // The ratio shows how far inheritance spreads the bindings: 30,000 bindings reaching 90,000
  // member-folder pairs print as 3.00. It divides by the number of bindings asked for, not by the
  // number stored.
  if (auto folders = repo->getFolderAuthorizer()) {
    const size_t entries = folders->entries();
    std::printf("folder snapshot: %zu bindings stored, reaching %zu member-folder pairs (%.2f per binding)\n",
                folders->bindingCount, entries, static_cast<double>(entries) / s.folderBindings);
  }
  std::fflush(stdout);

  // Random callers: every check timed on its own, in list order.
  const auto checks = world.MakeChecks();
  // Holds the first pass's answer at the index of its check. The second pass and the search for
  // warm checks both look it up by that index.
  std::vector<char> answers(checks.size());
  // Indexed by the numeric value of CheckKind. A further kind would need these arrays, the
  // instruction totals and the loops up to 3 widened together.
  std::vector<double> all, byKind[3];
  size_t grantedByKind[3] = {0, 0, 0}, granted = 0;
  all.reserve(checks.size());
  for (size_t i = 0; i < checks.size(); ++i) {
    // Must stay ahead of the clock reading, or the cost of warming the cache would count as part
    // of the check.
    if (o.callersInCache) TouchCaller(world, checks[i], o.keysPerCheck);
    const auto t0 = Clock::now();
    const bool ok = Answer(*repo, world, checks[i], o.keysPerCheck);
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    answers[i] = ok;
    all.push_back(ns);
    const int k = static_cast<int>(checks[i].kind);
    byKind[k].push_back(ns);
    grantedByKind[k] += ok;
    granted += ok;
  }
  // The second asking, untimed, counts the instructions of the checks.
  size_t changed = 0;
  // Kept out of the timed pass because each counter read is a system call, which would disturb the
  // latencies. The snapshots are not rebuilt between the passes, so an answer that differs points
  // to a check that does not depend on its input alone.
  uint64_t instructions[3] = {0, 0, 0};
  const InstructionCounter counter;
  for (size_t i = 0; i < checks.size(); ++i) {
    const uint64_t before = counter.read();
    changed += Answer(*repo, world, checks[i], o.keysPerCheck) != bool(answers[i]);
    instructions[static_cast<int>(checks[i].kind)] += counter.read() - before;
  }
  const Latency total = Summarise(all, granted);
  std::printf("random-caller checks (%zu granted of %zu; answers asked twice, %zu differed%s%s):\n", granted,
              checks.size(), changed, o.callersInCache ? "; caller in cache" : "",
              o.keysPerCheck ? "; keys built per check" : "");
  PrintLatency("all", total);
  for (int k = 0; k < 3; ++k)
    PrintLatency(KindName(static_cast<CheckKind>(k)), Summarise(byKind[k], grantedByKind[k]));
  if (counter.ok()) {
    std::printf("instructions per check (with the counter's own reads):");
    // The max with 1 avoids a division by zero for a kind without checks, which then prints 0.
    for (int k = 0; k < 3; ++k)
      std::printf(" %s %.0f", KindName(static_cast<CheckKind>(k)),
                  static_cast<double>(instructions[k]) / std::max<size_t>(1, byKind[k].size()));
    std::printf("\n");
  }

  // One warm caller: the first granted and the first refused check of each kind.
  std::printf("warm single caller (%d iterations each):\n", o.warmIterations);
  for (int k = 0; k < 3; ++k) {
    for (bool want : {true, false}) {
      // find_if hands over a reference to the element inside checks, so its address minus the
      // start of the vector is its index in answers. Taking c by value would break this.
      auto it = std::find_if(checks.begin(), checks.end(), [&](const Check& c) {
        return static_cast<int>(c.kind) == k && bool(answers[&c - checks.data()]) == want;
      });
      // A kind may have no granted or no refused check in this run; its line is then left out.
      if (it == checks.end()) continue;
      std::printf("  %-10s %-8s %8.3f us\n", KindName(it->kind), want ? "granted" : "refused",
                  WarmNs(*repo, world, *it, o.warmIterations, o.keysPerCheck) / 1000);
    }
  }
  std::fflush(stdout);

  // Rebuilds: the old snapshot is freed as the new one is published.
  if (o.rebuilds > 0) {
    std::printf("rebuilds (%d each, wall min / max, cpu min / max):\n", o.rebuilds);
    // Lambdas without captures convert to plain function pointers, which lets the three sit in one
    // table of names and functions.
    auto folders = [](repository::AuthzCacheRepository& r) { r.refreshFolders(); };
    auto workspaces = [](repository::AuthzCacheRepository& r) { r.refreshWorkspaces(); };
    auto roles = [](repository::AuthzCacheRepository& r) { r.refreshRoles(); };
    const std::pair<const char*, void (*)(repository::AuthzCacheRepository&)> runs[] = {
        {"folders", folders}, {"workspaces", workspaces}, {"roles", roles}};
    for (const auto& [name, run] : runs) {
      // The minimum starts far above a real time and the maximum at 0, so the first rebuild
      // replaces both.
      double lo = 1e300, hi = 0, cpuLo = 1e300, cpuHi = 0;
      for (int i = 0; i < o.rebuilds; ++i) {
        const Timing t = TimeBoth([&] { run(*repo); });
        lo = std::min(lo, t.wall);
        hi = std::max(hi, t.wall);
        cpuLo = std::min(cpuLo, t.cpu);
        cpuHi = std::max(cpuHi, t.cpu);
      }
      std::printf("  %-10s %.3f s / %.3f s   cpu %.3f s / %.3f s\n", name, lo, hi, cpuLo, cpuHi);
    }
  }
  std::printf("peak RSS: %.1f MiB\n", PeakRssMiB());

  // Both files get the answers of the first, timed pass. A failure here returns at once, so the
  // policy is then not written either.
  if (!o.dump.empty()) {
    if (!WriteDump(o.dump, world, checks, answers)) {
      std::fprintf(stderr, "cannot write %s\n", o.dump.c_str());
      return 1;
    }
    std::printf("checks and answers written to %s\n", o.dump.c_str());
  }
  if (!o.exportPolicy.empty()) {
    // The mean, p50 and p99 handed over are in nanoseconds and cover the checks of every kind
    // together.
    if (!WritePolicy(o.exportPolicy, world, *repo, checks, answers, total.mean, total.p50, total.p99)) {
      std::fprintf(stderr, "cannot write %s\n", o.exportPolicy.c_str());
      return 1;
    }
    std::printf("policy and checks written to %s\n", o.exportPolicy.c_str());
  }
  return 0;
}

}  // namespace
}  // namespace orvane::bench

int main(int argc, char** argv) {
  // The exit status is 2 when Parse returns false, which includes --help, and otherwise what Run
  // returns.
  orvane::bench::Options o;
  if (!orvane::bench::Parse(argc, argv, o)) {
    orvane::bench::Usage();
    return 2;
  }
  return orvane::bench::Run(o);
}
