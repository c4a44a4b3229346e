/*
 * Runs an SMTP server that stores received mail and login attempts in memory and, if asked, in a
 * log of JSON lines. Start makes the TLS identity, binds the socket and launches the accept
 * thread, which gives each connection its own thread running a Session. A Session reads lines,
 * dispatches commands and hands finished mails and AUTH results to RecordMail and RecordAuth.
 * Those lists, the open descriptors and the thread list are shared between threads and guarded by
 * mu_. Stop ends the accept thread first, then shuts down and joins the sessions.
 */
#include "standins/smtp-sink/smtp_sink.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

namespace orvane::standins::smtp {
namespace {

// RFC 5321 4.5.3.1: a text line holds at most 1000 octets with its CR LF.
constexpr size_t kMaxLine = 1000;
constexpr char kHostName[] = "smtp-sink";

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Strict standard base64; nothing for anything else.
std::optional<std::string> Base64Decode(std::string_view in) {
  // Gives the 6-bit value of a character, or -1 for one outside the alphabet; '=' is handled by
  // the loop below.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      // Padding counts just in the last two places of the final group. Once one '=' is seen, any
      // other character is refused, so "TQ=A" fails.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = value(c)) < 0) {
        return std::nullopt;
      }
    }
    // Four 6-bit values make 24 bits, and each '=' drops one output byte. "TWE=" gives 19, 22, 4,
    // 0, so n is 5071104; its top byte is 77 ('M'), the next 97 ('a'), and the third is skipped.
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// The address between the angle brackets of "FROM:<a@b> PARAMS".
std::optional<std::string> PathArgument(std::string_view rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // "<a@b> SIZE=10" gives "a@b", and "<>" gives an empty string, not a failure. MAIL accepts the
  // empty address as the null sender, while RCPT refuses it.
  if (rest.empty() || rest.front() != '<') return std::nullopt;
  auto close = rest.find('>');
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(1, close - 1));
}

}  // namespace

// One connection: the SMTP dialogue over the socket, and over TLS once
// STARTTLS (or implicit TLS) has succeeded.
class Session {
 public:
  Session(SmtpSink& sink, int fd) : sink_(sink), options_(sink.options_), fd_(fd) {}
  // Frees the TLS state but leaves the descriptor open; the thread function in AcceptLoop closes
  // it after this destructor has run.
  ~Session() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }

  void Run() {
    // With implicit TLS the handshake comes before the greeting, so even the 220 line is
    // encrypted.
    if (options_.implicit_tls && !StartTls()) return;
    Reply("220 " + std::string(kHostName) + " ESMTP ready");
    while (auto line = ReadLine()) {
      if (!Handle(*line)) return;
    }
  }

 private:
  // False ends the session.
  bool Handle(const std::string& line) {
    // "MAIL FROM:<a@b>" splits into the verb "MAIL" and the rest "FROM:<a@b>". Without a space the
    // whole line is the verb and the rest is empty.
    auto space = line.find(' ');
    const std::string verb = Upper(line.substr(0, space));
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "EHLO" || verb == "HELO") {
      if (rest.empty()) return Reply("501 5.5.4 a domain is needed");
      // A new greeting drops a mail transaction in progress but keeps the login.
      Reset();
      greeted_ = true;
      if (verb == "HELO") return Reply("250 " + std::string(kHostName));
      // Lines starting "250-" announce that more follow; the closing "250 HELP" ends the list, so
      // optional capabilities must be added before it.
      std::string caps = "250-" + std::string(kHostName) + "\r\n250-SIZE " + std::to_string(options_.max_message_bytes) +
                         "\r\n250-8BITMIME\r\n";
      if (ssl_ == nullptr) caps += "250-STARTTLS\r\n";
      if (AuthOffered()) caps += "250-AUTH PLAIN LOGIN\r\n";
      return Reply(caps + "250 HELP");
    }
    if (verb == "STARTTLS") {
      if (ssl_ != nullptr) return Reply("554 5.5.1 TLS is already active");
      if (!rest.empty()) return Reply("501 5.5.4 no parameters allowed");
      // This reply has to leave in clear text, before StartTls sets ssl_ and Reply begins to write
      // through TLS.
      Reply("220 2.0.0 ready to start TLS");
      // Anything the client sent after the command is not trusted: it came
      // before the encryption (RFC 3207 section 5).
      buffer_.clear();
      if (!StartTls()) return false;
      // The client starts over after the handshake: it must greet again, and an earlier login or
      // open transaction no longer counts.
      greeted_ = false;
      Reset();
      user_.clear();
      return true;
    }
    if (verb == "AUTH") return Auth(rest);
    if (verb == "MAIL") {
      if (!greeted_) return Reply("503 5.5.1 EHLO first");
      // Without configured accounts mail is taken from anyone, and its recorded user stays empty.
      if (!options_.accounts.empty() && user_.empty()) return Reply("530 5.7.0 authentication required");
      // The keyword is compared in upper case, but the address is cut from the original text and
      // keeps its case.
      if (!Upper(rest).starts_with("FROM:")) return Reply("501 5.5.4 syntax: MAIL FROM:<address>");
      auto from = PathArgument(std::string_view(rest).substr(5));
      if (!from) return Reply("501 5.1.7 bad sender address syntax");
      // A second MAIL replaces the open transaction, including its recipients, instead of being
      // refused.
      Reset();
      from_ = *from;
      in_mail_ = true;
      return Reply("250 2.1.0 sender ok");
    }
    if (verb == "RCPT") {
      if (!in_mail_) return Reply("503 5.5.1 MAIL first");
      if (!Upper(rest).starts_with("TO:")) return Reply("501 5.5.4 syntax: RCPT TO:<address>");
      auto to = PathArgument(std::string_view(rest).substr(3));
      if (!to || to->empty()) return Reply("501 5.1.3 bad recipient address syntax");
      if (to_.size() >= options_.max_recipients) return Reply("452 4.5.3 too many recipients");
      to_.push_back(*to);
      return Reply("250 2.1.5 recipient ok");
    }
    if (verb == "DATA") {
      if (!in_mail_ || to_.empty()) return Reply("503 5.5.1 RCPT first");
      Reply("354 end data with <CR><LF>.<CR><LF>");
      return Data();
    }
    if (verb == "RSET") {
      Reset();
      return Reply("250 2.0.0 ok");
    }
    if (verb == "NOOP") return Reply("250 2.0.0 ok");
    if (verb == "QUIT") {
      Reply("221 2.0.0 bye");
      return false;
    }
    return Reply("502 5.5.2 command not implemented");
  }

  // Decides just what EHLO lists; Auth makes its own checks, since a client may send AUTH without
  // seeing it offered.
  bool AuthOffered() const { return !options_.accounts.empty() && (ssl_ != nullptr || options_.auth_without_tls); }

  bool Auth(const std::string& rest) {
    if (!greeted_) return Reply("503 5.5.1 EHLO first");
    if (!user_.empty()) return Reply("503 5.5.1 already authenticated");
    if (in_mail_) return Reply("503 5.5.1 not during a mail transaction");
    auto space = rest.find(' ');
    const std::string mechanism = Upper(rest.substr(0, space));
    std::string initial = space == std::string::npos ? "" : rest.substr(space + 1);
    if (mechanism != "PLAIN" && mechanism != "LOGIN") return Reply("504 5.5.4 mechanism not supported");
    if (options_.accounts.empty()) return Reply("503 5.5.1 authentication is not offered");
    if (ssl_ == nullptr && !options_.auth_without_tls) {
      // The attempt is recorded: the test of a client wants to know that it
      // tried to send credentials in clear.
      sink_.RecordAuth({mechanism, "", false, false});
      return Reply("538 5.7.11 encryption required for authentication");
    }
    std::string user, password;
    if (mechanism == "PLAIN") {
      // The client may send the response on the AUTH line itself or after an empty 334 challenge.
      if (initial.empty()) {
        Reply("334 ");
        auto line = ReadLine();
        if (!line) return false;
        initial = *line;
      }
      if (initial == "*") return Reply("501 5.7.0 authentication cancelled");
      auto decoded = Base64Decode(initial);
      // authzid NUL authcid NUL passwd (RFC 4616)
      auto first = decoded ? decoded->find('\0') : std::string::npos;
      // A failed decode or a missing NUL ends in npos here, so both get the same 501 answer.
      auto second = first != std::string::npos ? decoded->find('\0', first + 1) : std::string::npos;
      if (second == std::string::npos) return Reply("501 5.5.2 cannot decode the response");
      // For NUL "bob" NUL "pw", first is 0 and second is 4, so the user is the 3 bytes from 1 and
      // the password starts at 5. Text before the first NUL is ignored.
      user = decoded->substr(first + 1, second - first - 1);
      password = decoded->substr(second + 1);
    } else {
      std::optional<std::string> decoded_user;
      // LOGIN may carry the encoded user name on the command line, in which case the first prompt
      // is skipped.
      if (!initial.empty()) {
        decoded_user = Base64Decode(initial);
      } else {
        Reply("334 VXNlcm5hbWU6");  // "Username:"
        auto line = ReadLine();
        if (!line) return false;
        if (*line == "*") return Reply("501 5.7.0 authentication cancelled");
        decoded_user = Base64Decode(*line);
      }
      if (!decoded_user) return Reply("501 5.5.2 cannot decode the response");
      Reply("334 UGFzc3dvcmQ6");  // "Password:"
      auto line = ReadLine();
      if (!line) return false;
      if (*line == "*") return Reply("501 5.7.0 authentication cancelled");
      auto decoded_password = Base64Decode(*line);
      if (!decoded_password) return Reply("501 5.5.2 cannot decode the response");
      user = *decoded_user;
      password = *decoded_password;
    }
    auto account = options_.accounts.find(user);
    const bool accepted = account != options_.accounts.end() && account->second == password;
    // Recorded before the reply, so a client that has its answer will find the attempt in the
    // list. Unknown users and wrong passwords are recorded and answered alike.
    sink_.RecordAuth({mechanism, user, ssl_ != nullptr, accepted});
    if (!accepted) return Reply("535 5.7.8 authentication credentials invalid");
    user_ = user;
    return Reply("235 2.7.0 authentication successful");
  }

  // Collects lines up to a lone "." and stores them with CR LF endings, even where the client sent
  // a bare LF.
  bool Data() {
    std::string data;
    bool too_big = false;
    while (true) {
      auto line = ReadLine();
      if (!line) return false;
      if (*line == ".") break;
      std::string_view text = *line;
      if (text.starts_with(".")) text.remove_prefix(1);  // dot-stuffing
      // The 2 counts the CR LF. With a limit of 10, a first line of 8 characters just fits and any
      // further line is too much.
      if (data.size() + text.size() + 2 > options_.max_message_bytes) too_big = true;
      // An oversized mail is still read to its final dot, so that the rest of its text is not
      // taken for commands and the session can go on.
      if (!too_big) {
        data.append(text);
        data += "\r\n";
      }
    }
    if (too_big) {
      Reset();
      return Reply("552 5.3.4 message too big");
    }
    // Stored before the 250 reply, so once the client sees that reply the mail is already in
    // Mails().
    sink_.RecordMail({from_, to_, std::move(data), ssl_ != nullptr, user_});
    Reset();
    return Reply("250 2.0.0 queued");
  }

  // Clears the mail transaction but not the greeting or login, which outlive a single mail.
  void Reset() {
    in_mail_ = false;
    from_.clear();
    to_.clear();
  }

  // After a failure ssl_ may already be set, so the session cannot return to plain text; both
  // callers end it, and the destructor frees ssl_.
  bool StartTls() {
    ssl_ = SSL_new(sink_.identity_.server_context.get());
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
    if (SSL_accept(ssl_) != 1) {
      ERR_clear_error();
      return false;
    }
    return true;
  }

  // Always true, so that a handler can end with `return Reply(...)`; a
  // failed write shows on the next read.
  bool Reply(const std::string& text) {
    std::string out = text + "\r\n";
    size_t sent = 0;
    // One write may take just part of the text, so the loop continues from the bytes already sent.
    while (sent < out.size()) {
      int n = ssl_ != nullptr ? SSL_write(ssl_, out.data() + sent, static_cast<int>(out.size() - sent))
                              : static_cast<int>(::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // One line without its CR LF (a bare LF ends a line too); nothing when
  // the peer closed, went silent past the idle limit, or sent a line longer
  // than the limit (answered 500 first).
  std::optional<std::string> ReadLine() {
    while (true) {
      if (auto eol = buffer_.find('\n'); eol != std::string::npos) {
        // The limit includes the LF: one at index 999 makes 1000 octets and passes, one at index
        // 1000 is refused.
        if (eol + 1 > kMaxLine) break;
        std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // With 1000 octets and no LF yet, the line cannot end within the limit, so waiting for more
      // is pointless. This also bounds the buffer's growth.
      if (buffer_.size() >= kMaxLine) break;
      char chunk[4096];
      int n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk)
                              : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
      if (n <= 0) return std::nullopt;
      // One read may bring several lines; those after the first stay in the buffer for later
      // calls, so pipelined commands work.
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    Reply("500 5.5.2 line too long");
    return std::nullopt;
  }

  SmtpSink& sink_;
  const SinkOptions& options_;
  int fd_;
  // Null while the connection is plain; reading, writing and the recorded tls flags all go by it.
  SSL* ssl_ = nullptr;
  std::string buffer_;
  bool greeted_ = false;
  bool in_mail_ = false;
  std::string from_;
  std::vector<std::string> to_;
  // The logged-in account; empty means no login.
  std::string user_;
};

SmtpSink::SmtpSink(SinkOptions options) : options_(std::move(options)) {}

// Calling Stop again after an explicit Stop does no harm: the accept thread is no longer joinable
// and listen_fd_ is -1.
SmtpSink::~SmtpSink() { Stop(); }

Result<void> SmtpSink::Start(const std::string& host, uint16_t port) {
  auto identity = GenerateTlsIdentity();
  if (!identity) return Fail(identity.error());
  identity_ = std::move(*identity);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The host must be a literal IPv4 or IPv6 address; a name such as "localhost" is refused without
  // a lookup.
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
    return Fail("listen address must be a numeric IP address: " + host);
  }
  listen_fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool bound = listen_fd_ >= 0 && ::bind(listen_fd_, found->ai_addr, found->ai_addrlen) == 0 &&
                     ::listen(listen_fd_, 64) == 0;
  ::freeaddrinfo(found);
  if (!bound) return Fail(std::string("listen: ") + std::strerror(errno));
  // Asks the socket for its real port, which differs from the argument when that was 0.
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  // Started last, because the thread uses the socket and its sessions use the TLS identity.
  acceptor_ = std::jthread([this](std::stop_token stop) { AcceptLoop(stop); });
  return Ok();
}

void SmtpSink::AcceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms timeout bounds how long a stop request goes unnoticed while no client connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{};
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. The limit
    // applies to each single read or write, not to the session as a whole.
    tv.tv_sec = static_cast<time_t>(options_.idle_timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((options_.idle_timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::lock_guard lock(mu_);
    // Threads of ended sessions are joined here, so their number stays
    // bounded by the sessions still running.
    std::erase_if(sessions_, [](const SessionThread& t) { return t.done->load(); });
    if (stopping_ || session_fds_.size() >= kMaxSessions) {
      static const char kBusy[] = "421 4.3.2 too many sessions\r\n";
      (void)!::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL);
      ::close(fd);
      continue;
    }
    // Registered under the same lock that checked stopping_, so Stop finds this descriptor and can
    // shut it down.
    session_fds_.insert(fd);
    auto done = std::make_shared<std::atomic<bool>>(false);
    sessions_.push_back({done, std::jthread([this, fd, done] {
                           try {
                             Session(*this, fd).Run();
                           } catch (...) {
                             // A session never takes the sink down.
                           }
                           {
                             // Removal and close share one lock; otherwise Stop could shut down a
                             // descriptor number already reused for something else.
                             std::lock_guard lock(mu_);
                             session_fds_.erase(fd);
                             ::close(fd);
                           }
                           // Set after mu_ is released, because AcceptLoop joins finished threads
                           // while holding mu_ and would deadlock with one still waiting for it.
                           done->store(true);  // last: the thread needs nothing more
                         })});
  }
}

void SmtpSink::Stop() {
  acceptor_.request_stop();
  // The accept thread is joined before anything else, so no session is added later and the
  // listening socket is unused when it is closed.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<SessionThread> sessions;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Shutdown wakes sessions blocked on the socket, and leaves closing to their own threads.
    for (int fd : session_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out so the join happens without mu_, which each ending session needs
    // to remove its descriptor.
    sessions.swap(sessions_);
  }
  sessions.clear();  // joins
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

std::vector<ReceivedMail> SmtpSink::Mails() const {
  std::lock_guard lock(mu_);
  return mails_;
}

std::vector<AuthAttempt> SmtpSink::AuthAttempts() const {
  std::lock_guard lock(mu_);
  return auths_;
}

bool SmtpSink::WaitForMails(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Logins also signal cv_, so the count is checked on each wake-up. The result is false if the
  // timeout passes with too few mails.
  return cv_.wait_for(lock, timeout, [&] { return mails_.size() >= count; });
}

void SmtpSink::RecordMail(ReceivedMail mail) {
  nlohmann::json line{{"event", "mail"}, {"from", mail.from}, {"to", mail.to},
                      {"data", mail.data},  {"tls", mail.tls},   {"user", mail.user}};
  std::lock_guard lock(mu_);
  // Logged before the mail is added, so whoever sees it in the list can expect its log line too.
  // Bytes that are not valid UTF-8 are replaced, as dump would otherwise throw.
  AppendLog(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  mails_.push_back(std::move(mail));
  cv_.notify_all();
}

void SmtpSink::RecordAuth(AuthAttempt attempt) {
  nlohmann::json line{{"event", "auth"}, {"mechanism", attempt.mechanism}, {"user", attempt.user},
                      {"tls", attempt.tls}, {"accepted", attempt.accepted}};
  std::lock_guard lock(mu_);
  AppendLog(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  auths_.push_back(std::move(attempt));
  cv_.notify_all();
}

// Callers hold mu_, which keeps lines from different sessions from mixing. The file is opened and
// closed for each line, so readers see it at once.
void SmtpSink::AppendLog(const std::string& line) {
  if (options_.log_path.empty()) return;
  std::ofstream out(options_.log_path, std::ios::app);
  out << line << '\n';
}

}  // namespace orvane::standins::smtp
