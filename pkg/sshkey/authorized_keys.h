// OpenSSH authorized_keys text: one key per line as
//   [options] key-type base64-key [comment]
// with options a comma-separated list whose values may be quoted
// (command="echo a, b",no-pty; a quote inside a value is written \"), and
// blank lines and lines starting with "#" in between. CR LF line ends are
// read like LF.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/sshkey/public_key.h"

namespace orvane::sshkey {

struct AuthorizedKey {
  PublicKey key;
  std::vector<std::string> options;  // as written, quotes kept
  std::string comment;
};

// One line without its line end. A blank or comment line is an error too
// ("ssh: no key found"); every other failure says why the line is no key.
Result<AuthorizedKey> ParseAuthorizedKeyLine(std::string_view line);

// Whether the line holds nothing to parse: blank, or a comment.
bool IsBlankOrComment(std::string_view line);

struct NextKey {
  AuthorizedKey key;
  std::string_view rest;  // the text after the key's line
};

// The first key of `text`, skipping blank lines, comments and lines that hold
// no valid key. Fails with "ssh: no key found" when no line is left.
Result<NextKey> NextAuthorizedKey(std::string_view text);

// Every line of `text` must be blank, a comment or a valid key, and at least
// one must be a key; otherwise the error names the first bad line
// ("line 2: ssh: short read") or says that no key was found.
Result<std::vector<AuthorizedKey>> ParseAuthorizedKeys(std::string_view text);

}  // namespace orvane::sshkey
