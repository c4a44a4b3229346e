// The certificate authority's signature over a certificate, checked with
// OpenSSL for the signature algorithms of plain keys: ssh-ed25519,
// rsa-sha2-512, rsa-sha2-256, ssh-rsa (SHA-1), ecdsa-sha2-nistp256/384/521,
// ssh-dss, and the security-key forms sk-ssh-ed25519@openssh.com and
// sk-ecdsa-sha2-nistp256@openssh.com (flags and counter included in what is
// signed; whether the user was present is the authenticating server's
// question, not this one's).
#pragma once

#include <string_view>

#include "pkg/base/result.h"
#include "pkg/sshkey/public_key.h"

namespace orvane::sshkey {

// `signedData`: the certificate's wire form up to its signature field;
// `signature`: that field's content (format, then the signature bytes).
Result<void> VerifyCertificateSignature(const PublicKey& signer, std::string_view signedData,
                                        std::string_view signature);

}  // namespace orvane::sshkey
