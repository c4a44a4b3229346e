// A face-verification platform for tests and local runs. It speaks the
// open API's gateway (form POST of the common parameters, RSA2 signatures)
// for the three certification methods:
//
//   POST /gateway.do   alipay.user.certify.open.initialize (keeps a new
//                      certify id) and alipay.user.certify.open.query
//   GET  /gateway.do?  the signed certify address of
//                      alipay.user.certify.open.certify: the face-check page
//
// It checks each request's app id, timestamp and signature (with the app's
// public key) and refuses bad ones as the platform does (code 40001/40002
// with an "isv." sub code). Answers carry the "<method>_response" member and
// a signature over that member's exact text with the stand-in's own key.
//
// Control, for tests:
//   GET    /admin/certifications       [{certifyId, outerOrderNo, certName, certNo, passed}]
//   PUT    /admin/certifications/{id}  {"passed": true|false}: the result of the face check
//   GET    /admin/rejected             the sub codes of refused requests, in order
//   PUT    /admin/error                {"code": "40004", "msg": "...", "subCode": "...",
//                                      "subMsg": "..."}: every later call answers that
//   DELETE /admin/error
//   PUT    /admin/bad-signature        answers are signed wrongly until DELETE
//   PUT    /admin/hang                 gateway calls get no answer until DELETE (or Stop)
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/infra/certify/ali/rsa2.h"
#include "pkg/base/result.h"

namespace orvane::standins::faceverify {

struct Certification {
  std::string certify_id;
  std::string outer_order_no;
  std::string cert_name;
  std::string cert_no;
  bool passed = false;
};

class FaceVerify {
 public:
  // `app_key` checks the requests of `app_id`; `own_key` signs the answers.
  FaceVerify(std::string app_id, std::shared_ptr<const certify::ali::RsaKey> app_key,
             std::shared_ptr<const certify::ali::RsaKey> own_key);
  ~FaceVerify();

  Result<void> Start(const std::string& host, uint16_t port);
  uint16_t port() const;
  void Stop();

  std::vector<Certification> Certifications() const;
  bool SetPassed(const std::string& certify_id, bool passed);
  std::vector<std::string> Rejected() const;
  void SetError(std::string code, std::string msg, std::string sub_code, std::string sub_msg);
  void ClearError();
  void SetBadSignature(bool on);
  void SetHang(bool on);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane::standins::faceverify
