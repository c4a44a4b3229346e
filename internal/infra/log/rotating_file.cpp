/*
 * Appends log entries to one file and moves it aside when the next entry would take it past a size
 * limit. Write opens the file on first use and, when needed, rotates: the file is closed, renamed
 * with a UTC time stamp, replaced by a fresh one, and old backups are then pruned. Pruning finds
 * backups by their names in the directory, so those of earlier runs count too. Failures to open or
 * rename go back to the writer, while those of pruning and compression are only reported on
 * standard error.
 */
#include "internal/infra/log/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "pkg/base/gofmt.h"

namespace orvane::log {
namespace {

constexpr int64_t kMegabyte = 1024 * 1024;
constexpr mode_t kFileMode = 0600;  // log lines may name users and addresses
constexpr mode_t kDirMode = 0755;

// Reads errno, so it must be called before any other call that could change it.
std::string ErrnoError(std::string_view op, const std::string& path) {
  return gofmt::Sprintf("%s %s: %s", op, path, std::strerror(errno));
}

std::string DefaultPath() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as not set.
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  return dir + "/" + program_invocation_short_name + "-orvane.log";
}

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates `dir` and its missing parents.
Result<void> MakeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(gofmt::Sprintf("mkdir %s: not a directory", dir));
  }
  // The recursion ends at "/" or ".", each of which is its own parent.
  if (std::string parent = DirName(dir); parent != dir) {
    if (auto r = MakeDirs(parent); !r) return r;
  }
  // EEXIST is fine: another process may have made the directory since the stat above.
  if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir", dir));
  return Ok();
}

struct NameParts {
  std::string dir, stem, ext;  // dir/stem ext: "/var/log" "app" ".log"
};

NameParts SplitName(const std::string& path) {
  NameParts p;
  size_t slash = path.rfind('/');
  p.dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  // A leading dot starts a name, not an extension: ".log" is all stem, while "app.1.log" splits
  // into "app.1" and ".log".
  if (dot == std::string::npos || dot == 0) {
    p.stem = base;
  } else {
    p.stem = base.substr(0, dot);
    p.ext = base.substr(dot);
  }
  return p;
}

std::string JoinDir(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// lstat does not follow links, so even a dangling link counts as a name already taken.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Goes straight to the descriptor: it is called while mu_ is held, and an entry sent through the
// logger would come back to Write and need that same lock.
void Report(const std::string& text) {
  std::string line = "log file: " + text + "\n";
  (void)WriteAll(STDERR_FILENO, line);
}

// Compresses src into src.gz with the same mode, then removes src. A partly
// written .gz is removed on failure.
Result<void> Compress(const std::string& src) {
  const std::string dst = src + ".gz";
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(ErrnoError("open", src));
  struct stat st {};
  ::fstat(in, &st);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    // The message is built before close, which may change errno.
    std::string e = ErrnoError("open", dst);
    ::close(in);
    return Fail(e);
  }
  // On success gz owns `out`; on failure it is still ours to close.
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return Fail(gofmt::Sprintf("gzip %s: cannot start", dst));
  }
  std::vector<char> buf(64 * 1024);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    // gzwrite returns the number of uncompressed bytes it took, or 0 on an error, so anything but
    // n is a failure.
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // Closing writes the last compressed data, so a full disk may show up only here. The result must
  // be known before the source is removed.
  if (gzclose(gz) != Z_OK) ok = false;  // also closes `out`
  if (!ok) {
    ::unlink(dst.c_str());
    return Fail(gofmt::Sprintf("gzip %s: failed", src));
  }
  if (::unlink(src.c_str()) != 0) return Fail(ErrnoError("remove", src));
  return Ok();
}

}  // namespace

// Only settles the path and the limit; the file itself is opened by the first Write. A limit in
// bytes wins over one in megabytes, so 5 megabytes gives 5242880 only when no byte limit is set.
RotatingFile::RotatingFile(Options options) : options_(std::move(options)) {
  path_ = options_.path.empty() ? DefaultPath() : options_.path;
  limit_ = options_.max_size_bytes > 0 ? options_.max_size_bytes
           : options_.max_size_mb > 0  ? options_.max_size_mb * kMegabyte
                                       : 100 * kMegabyte;
}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFile::BackupTime(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // Rounding down, not towards zero, keeps the milliseconds within 0 to 999 for times before 1970
  // as well.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  return buf;
}

// The inverse of BackupTime. It also decides which files PruneBackups may delete, so it has to
// turn down names that merely look similar.
bool RotatingFile::ParseBackupTime(std::string_view text, std::chrono::system_clock::time_point& out) {
  // The widths in the format below are upper limits, so shorter numbers would pass without this
  // check on the length.
  if (text.size() != 23) return false;
  std::tm tm{};
  int ms = 0;
  char tail = 0;
  std::string s(text);
  // The final %c catches leftover text: exactly 7 conversions means that everything was read and
  // nothing followed.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms, &tail) != 7) {
    return false;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm takes the fields as UTC, matching the gmtime_r in BackupTime.
  const std::time_t tt = timegm(&tm);
  if (tt == static_cast<std::time_t>(-1)) return false;
  out = std::chrono::system_clock::from_time_t(tt) + std::chrono::milliseconds(ms);
  return true;
}

Result<void> RotatingFile::OpenNew() {
  if (auto r = MakeDirs(DirName(path_)); !r) return r;
  // Never truncate: another writer of the same path (the logger being
  // replaced) may have created the file a moment ago.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
  if (fd < 0) return Fail(ErrnoError("open", path_));
  struct stat st {};
  fd_ = fd;
  // The file may already hold entries, so counting starts from its real size.
  size_ = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  return Ok();
}

Result<void> RotatingFile::OpenExistingOrNew(size_t incoming) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return OpenNew();
  // With a limit of 100, a file of 90 bytes takes 10 more but is rotated for 11. An empty file is
  // not rotated, however large the entry.
  if (st.st_size > 0 && st.st_size + static_cast<int64_t>(incoming) > limit_) return Rotate();
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // unusable as it is: start again
  fd_ = fd;
  size_ = st.st_size;
  return Ok();
}

Result<void> RotatingFile::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    // If a later step fails, the next Write sees no open file and starts again from the path,
    // instead of using a closed descriptor.
    fd_ = -1;
  }
  // The file may have been moved or deleted from outside; then there is nothing to back up.
  if (Exists(path_)) {
    const NameParts parts = SplitName(path_);
    std::chrono::system_clock::time_point t = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    // Keeps backup times rising when two rotations fall into one millisecond or the clock is set
    // back, since pruning sorts by them.
    if (t <= last_backup_) t = last_backup_ + std::chrono::milliseconds(1);
    std::string backup;
    for (;; t += std::chrono::milliseconds(1)) {
      backup = JoinDir(parts.dir, parts.stem + "-" + BackupTime(t) + parts.ext);
      // Both forms are checked, as a compressed backup leaves only its .gz behind. A taken name
      // moves the time on by a millisecond.
      if (!Exists(backup) && !Exists(backup + ".gz")) break;
    }
    if (::rename(path_.c_str(), backup.c_str()) != 0) return Fail(ErrnoError("rename", path_));
    last_backup_ = t;
  }
  if (auto r = OpenNew(); !r) return r;
  PruneBackups();
  return Ok();
}

void RotatingFile::PruneBackups() {
  const NameParts parts = SplitName(path_);
  struct Backup {
    std::chrono::system_clock::time_point t;
    std::string plain;  // path without .gz
    bool has_plain = false, has_gz = false;
  };
  std::vector<Backup> backups;
  DIR* d = ::opendir(parts.dir.c_str());
  if (d == nullptr) {
    Report(ErrnoError("open directory", parts.dir));
    return;
  }
  const std::string prefix = parts.stem + "-";
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    bool gz = false;
    std::string plain_name = name;
    if (name.size() > 3 && name.ends_with(".gz")) {
      gz = true;
      plain_name = name.substr(0, name.size() - 3);
    }
    if (!plain_name.starts_with(prefix) || !plain_name.ends_with(parts.ext)) continue;
    // A short name could match prefix and extension by overlapping, and the unsigned subtraction
    // below would then wrap.
    if (plain_name.size() < prefix.size() + parts.ext.size()) continue;
    std::string_view stamp(plain_name);
    stamp = stamp.substr(prefix.size(), stamp.size() - prefix.size() - parts.ext.size());
    std::chrono::system_clock::time_point t;
    // Another program's "app-error.log" fits the prefix and extension of "app.log" but has no time
    // stamp, so it is left alone.
    if (!ParseBackupTime(stamp, t)) continue;
    const std::string plain = JoinDir(parts.dir, plain_name);
    // A backup present both plain and compressed becomes one record and counts once towards
    // max_backups.
    auto it = std::find_if(backups.begin(), backups.end(), [&](const Backup& b) { return b.plain == plain; });
    if (it == backups.end()) it = backups.insert(backups.end(), Backup{t, plain});
    (gz ? it->has_gz : it->has_plain) = true;
  }
  ::closedir(d);
  // Newest first, so n is the number of newer backups: with max_backups at 3, indexes 0 to 2 stay.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.t > b.t; });

  auto remove = [](const Backup& b) {
    for (const std::string& p : {b.plain, b.plain + ".gz"}) {
      // Usually just one of the two forms exists, so a missing file is no error.
      if (::unlink(p.c_str()) != 0 && errno != ENOENT) Report(ErrnoError("remove", p));
    }
  };
  std::vector<Backup> kept;
  // Age is taken from the time in the name, not from the file's own times.
  const auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24) * options_.max_age_days;
  for (size_t n = 0; n < backups.size(); ++n) {
    const bool too_many = options_.max_backups > 0 && n >= static_cast<size_t>(options_.max_backups);
    const bool too_old = options_.max_age_days > 0 && backups[n].t < cutoff;
    if (too_many || too_old) {
      remove(backups[n]);
    } else {
      kept.push_back(backups[n]);
    }
  }
  if (!options_.compress) return;
  for (const Backup& b : kept) {
    if (!b.has_plain) continue;
    if (b.has_gz) {
      ::unlink((b.plain + ".gz").c_str());  // left over from an interrupted compression
    }
    // A backup that fails to compress stays as it is and is tried again at the next rotation.
    if (auto r = Compress(b.plain); !r) Report(r.error().text());
  }
}

Result<void> RotatingFile::Write(std::string_view data) {
  // Held through rotation, pruning and compression as well; it guards the descriptor, the size and
  // the last backup time.
  std::lock_guard lock(mu_);
  // Either the first write, or an earlier open or rotation failed.
  if (fd_ < 0) {
    if (auto r = OpenExistingOrNew(data.size()); !r) return r;
  } else if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > limit_) {
    // An entry larger than the limit still gets written, alone in a new file.
    if (auto r = Rotate(); !r) return r;
  }
  if (auto r = WriteAll(fd_, data); !r) return Fail(gofmt::Sprintf("%s: %s", path_, r.error().text()));
  size_ += static_cast<int64_t>(data.size());
  return Ok();
}

Result<void> RotatingFile::Sync() {
  std::lock_guard lock(mu_);
  // With no file open there is nothing to flush, which counts as success.
  if (fd_ >= 0 && ::fsync(fd_) != 0) return Fail(ErrnoError("sync", path_));
  return Ok();
}

}  // namespace orvane::log
