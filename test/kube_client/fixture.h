// A stand-in per test on a loopback port, serving the test kinds, and the
// clients the tests use against it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pkg/kube/resource_client.h"
#include "pkg/kube/rest_client.h"
#include "test/kube_client/child_process.h"
#include "test/support/eventually.h"

namespace orvane::testing {

inline const kube::ResourceInfo kWidgets{{"example.test", "v1", "widgets"}, "Widget", true, true};
inline const kube::ResourceInfo kGadgets{{"example.test", "v1", "gadgets"}, "Gadget", false, false};

inline kube::Object Widget(const std::string& name, int size, const std::string& ns = "team") {
  return kube::Object{{"metadata", {{"name", name}, {"namespace", ns}}}, {"spec", {{"size", size}}}};
}

using testsupport::Eventually;

class StandInTest : public ::testing::Test {
 protected:
  // Flags beyond --kinds for the stand-in.
  virtual std::vector<std::string> Flags() const { return {}; }

  void SetUp() override {
    kinds_ = dir_.Write("kinds.yaml", kTestKinds);
    // The namespaces the tests create objects in: the stand-in, like a real
    // server, refuses a create in a namespace that does not exist.
    std::vector<std::string> flags{"--kinds",     kinds_,  "--namespace", "team",
                                   "--namespace", "other", "--namespace", "ns"};
    for (const auto& f : Flags()) flags.push_back(f);
    ASSERT_TRUE(standin_.Start(flags)) << "cannot start " << BinDir() << "/kube-apiserver-standin";
    cfg_.host = standin_.url();
    cfg_.qps = -1;  // these tests measure the server, not the limiter
    auto rest = kube::RESTClientFor(cfg_, kWidgets.gvr.GV());
    ASSERT_TRUE(rest) << rest.error().text();
    rest_ = *rest;
  }

  kube::ResourceClient Widgets(const std::string& ns = "team") const { return {rest_, kWidgets, ns}; }
  kube::ResourceClient Gadgets() const { return {rest_, kGadgets, ""}; }

  TempDir dir_;
  std::string kinds_;
  StandIn standin_;
  kube::RestConfig cfg_;
  std::shared_ptr<kube::RESTClient> rest_;
  const Context ctx_ = Context::Background().WithTimeout(std::chrono::seconds(30));
};

}  // namespace orvane::testing
