// An SMTP server for tests that receives mail and keeps it (RFC 5321).
//
// It offers STARTTLS (RFC 3207) with a certificate made at start, or speaks
// TLS from the first byte (implicit TLS); AUTH PLAIN and LOGIN (RFC 4954,
// 4616) are checked against the configured accounts and offered only on an
// encrypted connection, unless the options say otherwise. With accounts
// configured, MAIL needs a successful AUTH. Every received mail and every
// AUTH attempt is kept in memory and, when a log file is given, appended to
// it as one JSON line ({"event":"mail",...} or {"event":"auth",...}; the
// password is never written).
//
// Sessions run on their own threads (at most kMaxSessions at once; more are
// answered 421 and closed); each line, message and session is bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/result.h"
#include "standins/smtp-sink/tls_identity.h"

namespace orvane::standins::smtp {

struct SinkOptions {
  // user name -> password; empty: no login needed, AUTH is not offered.
  std::map<std::string, std::string> accounts;
  // TLS from the first byte instead of STARTTLS.
  bool implicit_tls = false;
  // Offer and accept AUTH before STARTTLS (to see whether a client sends
  // credentials in clear).
  bool auth_without_tls = false;
  // JSON-lines record of mails and AUTH attempts; empty: memory only.
  std::string log_path;
  size_t max_message_bytes = 1 << 20;
  size_t max_recipients = 100;
  std::chrono::milliseconds idle_timeout{30000};
};

struct ReceivedMail {
  std::string from;
  std::vector<std::string> to;
  std::string data;  // the message as sent, dot-unstuffed, lines ending CR LF
  bool tls = false;
  std::string user;  // the account that logged in, empty for none
};

struct AuthAttempt {
  std::string mechanism;  // "PLAIN" or "LOGIN"
  std::string user;
  bool tls = false;
  bool accepted = false;
};

class SmtpSink {
 public:
  static constexpr int kMaxSessions = 32;

  explicit SmtpSink(SinkOptions options);
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  // Makes the TLS identity, binds host:port (0: any free port) and serves.
  Result<void> Start(const std::string& host, uint16_t port);
  // Closes the listener and every session; waits for their threads.
  void Stop();
  uint16_t port() const { return port_; }
  const std::string& certificate_pem() const { return identity_.certificate_pem; }

  std::vector<ReceivedMail> Mails() const;
  std::vector<AuthAttempt> AuthAttempts() const;
  // Waits until at least `count` mails arrived; false after `timeout`.
  bool WaitForMails(size_t count, std::chrono::milliseconds timeout) const;

 private:
  friend class Session;
  void AcceptLoop(std::stop_token stop);
  void RecordMail(ReceivedMail mail);
  void RecordAuth(AuthAttempt attempt);
  void AppendLog(const std::string& line);

  SinkOptions options_;
  TlsIdentity identity_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::jthread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ReceivedMail> mails_;
  std::vector<AuthAttempt> auths_;
  std::set<int> session_fds_;
  struct SessionThread {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<SessionThread> sessions_;
  bool stopping_ = false;
};

}  // namespace orvane::standins::smtp
