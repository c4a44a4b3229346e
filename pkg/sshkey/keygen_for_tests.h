// Test helper: keys and certificates made by OpenSSH's ssh-keygen in a
// temporary directory, each as the authorized_keys line ssh-keygen writes
// into the .pub file.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace orvane::sshkey::testing {

class KeyGen {
 public:
  KeyGen() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sshkeygen-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  ~KeyGen() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  KeyGen(const KeyGen&) = delete;
  KeyGen& operator=(const KeyGen&) = delete;

  // A new key: `type` and `bits` as ssh-keygen's -t and -b (bits 0: its
  // default). Returns the public line; the key is kept under `name`.
  std::string Generate(const std::string& name, const std::string& type, int bits, const std::string& comment) {
    std::string cmd = "ssh-keygen -q -N '' -t " + type + (bits > 0 ? " -b " + std::to_string(bits) : "") + " -C '" +
                      comment + "' -f " + Path(name);
    Run(cmd);
    return Read(name + ".pub");
  }

  // Writes a public line of our own making under `name` (for key types that
  // need a hardware token to be generated).
  void WritePublic(const std::string& name, const std::string& line) {
    std::ofstream(Path(name + ".pub")) << line << "\n";
  }

  // Whether ssh-keygen reads the public key `name` (prints its fingerprint).
  bool Accepts(const std::string& name) { return Status("ssh-keygen -l -f " + Path(name + ".pub")) == 0; }

  // Certifies the public key `name` with the CA key `ca`; returns the
  // certificate line.
  std::string Certify(const std::string& ca, const std::string& name, const std::string& principals) {
    Run("ssh-keygen -q -s " + Path(ca) + " -I " + name + "-id -n " + principals + " -V +52w " + Path(name + ".pub"));
    return Read(name + "-cert.pub");
  }

 private:
  std::string Path(const std::string& name) const { return (std::filesystem::path(dir_) / name).string(); }

  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name));
    std::stringstream ss;
    ss << in.rdbuf();
    std::string line = ss.str();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) throw std::runtime_error("ssh-keygen wrote no " + name);
    return line;
  }

  static int Status(const std::string& cmd) {
    const int rc = std::system((cmd + " >/dev/null 2>&1 </dev/null").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  static void Run(const std::string& cmd) {
    if (Status(cmd) != 0) throw std::runtime_error("failed: " + cmd);
  }

  std::string dir_;
};

}  // namespace orvane::sshkey::testing
