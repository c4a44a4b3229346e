// A loopback stand-in of the audit server's batch method, as the API
// server's audit client reaches it: every batch, whole and split into its
// JSON lines. For tests that read the records the client sends.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/protogen/v1alpha1/batchaudit/batchaudit.grpc.pb.h"

namespace orvane::e2e {

class BatchAuditReceiver final : public ::v1alpha1::batchaudit::BatchAudits::Service {
 public:
  BatchAuditReceiver() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~BatchAuditReceiver() override { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1)); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  grpc::Status BatchInsertAudits(grpc::ServerContext*, const ::v1alpha1::batchaudit::BatchInsertAuditsRequest* req,
                                 ::v1alpha1::batchaudit::BatchInsertAuditsResponse*) override {
    std::lock_guard l(mu_);
    const std::string& body = req->audits();
    raw_ += body;
    size_t start = 0;
    for (size_t nl; (nl = body.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines_.push_back(nlohmann::json::parse(body.substr(start, nl - start), nullptr, false));
    }
    return grpc::Status::OK;
  }
  // Every line received, in arrival order (one that is not JSON as a discarded value).
  std::vector<nlohmann::json> lines() const {
    std::lock_guard l(mu_);
    return lines_;
  }
  // Every batch as received, one after another.
  std::string raw() const {
    std::lock_guard l(mu_);
    return raw_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::json> lines_;
  std::string raw_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace orvane::e2e
