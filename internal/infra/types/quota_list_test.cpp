/*
 * Checks parsing, output, arithmetic and the GPU-sharing rules of QuotaList, mostly by building
 * lists from JSON text and comparing the canonical text of single entries. Parsing is thus part of
 * nearly every test, and a fault there shows up far beyond the parsing tests. Many checks turn on
 * whether two handles share their entries, because some operations build a new list while others
 * change the receiver in place. The GPU tests run CalcVGPUPower on a namespace's list before
 * adding it, as Add expects.
 */
#include "internal/infra/types/quota_list.h"

#include <gtest/gtest.h>

namespace orvane::types {
namespace quota_list_test {
namespace {

using quantity::Format;
using quantity::Quantity;

// A text that fails to parse marks the test as failed but does not stop it; the caller goes on
// with the null list.
QuotaList L(std::string_view json) {
  auto l = QuotaList::ParseQuota(json);
  EXPECT_TRUE(l.has_value()) << json << ": " << (l ? "" : l.error().text());
  return l.value_or(QuotaList());
}

// The marker is no valid quantity, so a missing entry cannot be mistaken for one that is present
// and zero.
std::string Text(const QuotaList& l, std::string_view type) {
  const Quantity* q = l.Find(type);
  return q ? q->String() : "<missing>";
}

TEST(QuotaList, ParsesObjectsOfQuantities) {
  auto none = QuotaList::ParseQuota("");
  // Fatal, because the next line dereferences the result.
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->IsNull());

  // Empty text and the literal null differ: the first gives a null handle, the second a real list
  // that has no entries.
  QuotaList null_literal = L("null");
  EXPECT_FALSE(null_literal.IsNull());
  EXPECT_TRUE(null_literal.entries().empty());

  // One object covers the accepted value forms: strings, a string with blanks around it, an
  // integer, a fraction, an exponent, an integer too long for 64 bits, and null.
  QuotaList l = L(R"({"limits.cpu":"500m","limits.memory":" 4Gi ","pods":3,"requests.cpu":0.1,
                      "other/type":"1e3","big":12345678901234567890123,"gone":null})");
  EXPECT_EQ(Text(l, "limits.cpu"), "500m");
  EXPECT_EQ(Text(l, "limits.memory"), "4Gi");
  EXPECT_EQ(Text(l, "pods"), "3");
  EXPECT_EQ(Text(l, "requests.cpu"), "100m") << "a JSON number keeps its exact text";
  EXPECT_EQ(Text(l, "other/type"), "1e3");
  EXPECT_EQ(Text(l, "big"), "12345678901234567890123");
  EXPECT_EQ(Text(l, "gone"), "0");
  // The second "a" replaces the first instead of adding an entry or failing.
  EXPECT_EQ(L(R"({"a":"1","a":"2"})").entries().size(), 1u);
}

TEST(QuotaList, RefusesWhatIsNotAFlatObjectOfQuantities) {
  struct Case {
    std::string_view json, error;
  };
  // The first four rows fail before an object has been opened and get the message about the whole
  // list. The rest fail inside one, so their message names the quota type. 1e99 is quoted as it
  // was written, which shows that the raw number text reached the quantity parser.
  const Case cases[] = {
      {"[1]", "a quota list must be a JSON object, not an array"},
      {"\"1Gi\"", "a quota list must be a JSON object, not a string"},
      {"1", "a quota list must be a JSON object, not a number"},
      {"true", "a quota list must be a JSON object, not a boolean"},
      {R"({"pods":{"x":1}})", R"(quota "pods": an object is not a quantity)"},
      {R"({"pods":[1]})", R"(quota "pods": an array is not a quantity)"},
      {R"({"pods":true})", R"(quota "pods": a boolean is not a quantity)"},
      {R"({"limits.cpu":"lots"})",
       R"(quota "limits.cpu": "lots" is not a quantity: quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$')"},
      {R"({"limits.cpu":1e99})", R"(quota "limits.cpu": "1e99" is not a quantity: quantity is out of range: its magnitude must be below 1e29)"},
  };
  for (const auto& c : cases) {
    auto l = QuotaList::ParseQuota(c.json);
    ASSERT_FALSE(l.has_value()) << c.json;
    EXPECT_EQ(l.error().text(), c.error);
  }
  // Malformed JSON is refused with the parser's account of it.
  for (std::string_view bad : {"{", R"({"a":"1"} x)", "{'a':1}", " "}) {
    // The single blank is not empty text, so it goes to the parser and fails there instead of
    // giving the null list.
    auto l = QuotaList::ParseQuota(bad);
    ASSERT_FALSE(l.has_value()) << bad;
    // Only the fixed beginning is looked for; the rest is the parser's own wording.
    EXPECT_NE(l.error().text().find("invalid quota list JSON"), std::string::npos) << l.error().text();
  }
}

TEST(QuotaList, WritesCanonicalTextsInKeyOrder) {
  QuotaList l = L(R"({"requests.memory":"1.5Gi","limits.cpu":1.5,"pods":"2000"})");
  // Values are rewritten in canonical form: 1.5 becomes 1500m, 2000 becomes 2k, and 1.5Gi becomes
  // 1536Mi because the fraction has to go.
  EXPECT_EQ(l.MarshalJSON(), R"({"limits.cpu":"1500m","pods":"2k","requests.memory":"1536Mi"})");
  // Canonical text must survive another round of parsing and writing unchanged.
  EXPECT_EQ(L(l.MarshalJSON()).MarshalJSON(), l.MarshalJSON());
  EXPECT_EQ(QuotaList().MarshalJSON(), "null");
  EXPECT_EQ(L("{}").MarshalJSON(), "{}");
}

TEST(QuotaList, AddBuildsANewListAndLeavesItsInputs) {
  QuotaList r = L(R"({"limits.cpu":"1","requests.nvidia.com/gpumem":"1Gi"})");
  QuotaList rs = L(R"({"limits.cpu":"500m","pods":"3","requests.nvidia.com/gpumem":"2Gi"})");
  QuotaList sum = r.Add(rs);
  EXPECT_EQ(Text(sum, "limits.cpu"), "1500m");
  EXPECT_EQ(Text(sum, "pods"), "3") << "a type only the right side has is copied";
  EXPECT_EQ(Text(sum, "requests.nvidia.com/gpumem"), "1Gi") << "without vgpu and cores, memory is not summed";
  EXPECT_EQ(Text(r, "limits.cpu"), "1");
  EXPECT_EQ(Text(rs, "limits.cpu"), "500m");
  EXPECT_EQ(r.Find("pods"), nullptr);
  // A separate list is what lets the checks above find both inputs untouched.
  EXPECT_FALSE(sum.SameList(r));

  EXPECT_TRUE(r.Add(QuotaList()).SameList(r)) << "adding no list gives the receiver itself";

  // A zero left side takes the right side's format.
  QuotaList zero = L(R"({"limits.memory":"0"})");
  EXPECT_EQ(Text(zero.Add(L(R"({"limits.memory":"1Gi"})")), "limits.memory"), "1Gi");
  // A null receiver works as an empty total, because Add starts from a Copy, which is not null.
  EXPECT_EQ(Text(QuotaList().Add(L(R"({"pods":"4"})")), "pods"), "4");
}

TEST(QuotaList, AddExistsAndSubChangeOnlyTypesTheReceiverHas) {
  QuotaList r = L(R"({"limits.cpu":"1","requests.nvidia.com/vgpu":"2","requests.nvidia.com/gpumem":"1Gi"})");
  // A second handle to the same entries, used below to show that the change is made in place and
  // not on a copy.
  QuotaList alias = r;
  QuotaList out = r.AddExists(L(R"({"limits.cpu":"500m","pods":"3","requests.nvidia.com/vgpu":"5",
                                    "requests.nvidia.com/gpumem":"1Gi"})"));
  EXPECT_TRUE(out.SameList(r));
  EXPECT_EQ(Text(alias, "limits.cpu"), "1500m") << "changed in place";
  EXPECT_EQ(r.Find("pods"), nullptr);
  EXPECT_EQ(Text(r, "requests.nvidia.com/vgpu"), "2");
  EXPECT_EQ(Text(r, "requests.nvidia.com/gpumem"), "1Gi");

  QuotaList mem = L(R"({"limits.memory":"1Gi","requests.nvidia.com/gpucores":"50"})");
  EXPECT_TRUE(mem.Sub(L(R"({"limits.memory":"2Gi","requests.nvidia.com/gpucores":"20"})")).SameList(mem));
  // The result may go below zero: 1Gi less 2Gi. The cores on the next line stay at 50, as
  // GPU-sharing types are passed over.
  EXPECT_EQ(Text(mem, "limits.memory"), "-1Gi");
  EXPECT_EQ(Text(mem, "requests.nvidia.com/gpucores"), "50");

  QuotaList null_list;
  // A null receiver must remain null, with no entries created for the types on the right.
  EXPECT_TRUE(null_list.AddExists(L(R"({"pods":"1"})")).IsNull());
  EXPECT_TRUE(null_list.Sub(L(R"({"pods":"1"})")).IsNull());
}

TEST(QuotaList, ToMap) {
  QuotaList l = L(R"({"limits.cpu":"1500m","requests.cpu":"2","limits.memory":"1Gi","requests.storage":"1.5Ki",
                      "pods":"10","requests.nvidia.com/gpumem":"1Ki","tiny":"1n"})");
  // GPU memory goes through thousandths, 1024000 / 1000, and prints without a fraction. The 1n
  // entry rounds up to one thousandth.
  const std::map<std::string, std::string> plain = {
      {"limits.cpu", "1.5"},        {"requests.cpu", "2"},   {"limits.memory", "1073741824"},
      {"requests.storage", "1536"}, {"pods", "10"},          {"requests.nvidia.com/gpumem", "1024"},
      {"tiny", "0.001"},
  };
  EXPECT_EQ(l.ToMap(true), plain);
  // 1.5Ki is 1536 bytes, which is no whole number of Ki, so the canonical text drops the suffix.
  const std::map<std::string, std::string> formatted = {
      {"limits.cpu", "1500m"},      {"requests.cpu", "2"}, {"limits.memory", "1Gi"},
      {"requests.storage", "1536"}, {"pods", "10"},        {"requests.nvidia.com/gpumem", "1Ki"},
      {"tiny", "1n"},
  };
  EXPECT_EQ(l.ToMap(false), formatted);
  // Thousandths beyond the 64-bit range are held at its end.
  EXPECT_EQ(L(R"({"limits.cpu":"1e20"})").ToMap(true).at("limits.cpu"), "9223372036854776");
  EXPECT_TRUE(QuotaList().ToMap(true).empty());
}

TEST(QuotaList, AddFollowsTheGpuSharingRules) {
  QuotaList ns = L(R"({"requests.nvidia.com/vgpu":"2","requests.nvidia.com/gpucores":"30",
                       "requests.nvidia.com/gpumem":"1024","limits.cpu":"1"})");
  // 2 virtual GPUs times 30 cores give the 60 checked next. Without this call the list would bring
  // no computing power into Add.
  ns.CalcVGPUPower();
  EXPECT_EQ(Text(ns, "computingpower"), "60");

  // Into an empty total the count is taken over as 2, memory becomes 1024 * 2 = 2048, and the
  // cores take the power of 60. The total has no cores beforehand, so the step that may raise the
  // count is skipped.
  QuotaList total = L("{}").Add(ns);
  EXPECT_EQ(Text(total, "requests.nvidia.com/vgpu"), "2");
  EXPECT_EQ(total.Find("requests.nvidia.com/gpumem")->Value(), 2048);
  EXPECT_EQ(Text(total, "computingpower"), "60");
  EXPECT_EQ(Text(total, "requests.nvidia.com/gpucores"), "60");
  EXPECT_EQ(Text(total, "limits.cpu"), "1");

  // Adding the same namespace again: the count stays 2, since 2 is not
  // smaller than 120 / 60 (the previous total's cores).
  QuotaList twice = total.Add(ns);
  EXPECT_EQ(Text(twice, "requests.nvidia.com/vgpu"), "2");
  // The second addition brings another 1024 * 2, so 2048 + 2048.
  EXPECT_EQ(twice.Find("requests.nvidia.com/gpumem")->Value(), 4096);
  EXPECT_EQ(Text(twice, "computingpower"), "120");
  EXPECT_EQ(Text(twice, "requests.nvidia.com/gpucores"), "120");
  EXPECT_EQ(Text(twice, "limits.cpu"), "2");
  EXPECT_EQ(Text(total, "computingpower"), "60") << "the running total itself is unchanged";

  // More power than the count covers at the total's cores raises the count:
  // 160 / 60 rounds up to 3.
  QuotaList big = L(R"({"requests.nvidia.com/vgpu":"1","requests.nvidia.com/gpucores":"100",
                        "requests.nvidia.com/gpumem":"10"})");
  // 1 * 100 = 100, which brings the summed power to 60 + 100 = 160.
  big.CalcVGPUPower();
  QuotaList raised = total.Add(big);
  EXPECT_EQ(Text(raised, "requests.nvidia.com/vgpu"), "3");
  // Memory grows by the namespace's own count of 1, 2048 + 10 * 1, and not by the raised count of
  // 3.
  EXPECT_EQ(raised.Find("requests.nvidia.com/gpumem")->Value(), 2058);
  EXPECT_EQ(Text(raised, "requests.nvidia.com/gpucores"), "160");

  // A larger namespace count replaces a smaller total count.
  QuotaList wide = L(R"({"requests.nvidia.com/vgpu":"4","requests.nvidia.com/gpucores":"10"})");
  wide.CalcVGPUPower();
  // The power is 60 + 4 * 10 = 100, and 100 / 60 needs only 2 virtual GPUs, so the count of 4
  // stands.
  EXPECT_EQ(Text(total.Add(wide), "requests.nvidia.com/vgpu"), "4");

  // Without both vgpu and cores in rs, the GPU-sharing types are left alone.
  QuotaList partial = total.Add(L(R"({"requests.nvidia.com/vgpu":"9","requests.nvidia.com/gpumem":"5"})"));
  // The 9 on the right is not taken over, because Add returns before the count is compared when
  // cores are missing.
  EXPECT_EQ(Text(partial, "requests.nvidia.com/vgpu"), "2");
  EXPECT_EQ(partial.Find("requests.nvidia.com/gpumem")->Value(), 2048);
  EXPECT_EQ(Text(partial, "requests.nvidia.com/gpucores"), "60");
}

TEST(QuotaList, CalcVGPUPowerNeedsBothCountAndCores) {
  QuotaList l = L(R"({"requests.nvidia.com/vgpu":"1500m","requests.nvidia.com/gpucores":"30"})");
  EXPECT_TRUE(l.HasVGPU());
  l.CalcVGPUPower();
  // Rounding comes before the multiplication: 2 * 30 = 60, where 1.5 * 30 would give 45.
  EXPECT_EQ(Text(l, "computingpower"), "60") << "whole values: 1500m counts as 2";
  EXPECT_EQ(l.Find("computingpower")->format(), Format::kDecimalSI);

  QuotaList count_only = L(R"({"requests.nvidia.com/vgpu":"2"})");
  EXPECT_FALSE(count_only.HasVGPU());
  count_only.CalcVGPUPower();
  EXPECT_EQ(count_only.Find("computingpower"), nullptr);
  QuotaList().CalcVGPUPower();  // nothing to do on the null list
}

TEST(QuotaList, CompareVGPU) {
  struct Case {
    std::string_view available, requested;
    bool fits;
    std::vector<QuotaType> exceeded;
  };
  // In the third row the available side has no cores entry, which counts as 0 and falls short of
  // 1; both types are reported, count first. In the last row a large CPU request still fits, as
  // only virtual GPUs and cores are compared.
  const Case cases[] = {
      {R"({"requests.nvidia.com/vgpu":"2","requests.nvidia.com/gpucores":"50"})",
       R"({"requests.nvidia.com/vgpu":"3","requests.nvidia.com/gpucores":"50"})",
       false,
       {"requests.nvidia.com/vgpu"}},
      {R"({"requests.nvidia.com/vgpu":"2","requests.nvidia.com/gpucores":"50"})",
       R"({"requests.nvidia.com/vgpu":"2","requests.nvidia.com/gpucores":"60"})",
       false,
       {"requests.nvidia.com/gpucores"}},
      {R"({"requests.nvidia.com/vgpu":"1"})",
       R"({"requests.nvidia.com/vgpu":"2","requests.nvidia.com/gpucores":"1"})",
       false,
       {"requests.nvidia.com/vgpu", "requests.nvidia.com/gpucores"}},
      {R"({"requests.nvidia.com/vgpu":"2","requests.nvidia.com/gpucores":"50"})",
       R"({"requests.nvidia.com/vgpu":"2","requests.nvidia.com/gpucores":"50"})",
       true,
       {}},
      {R"({})", R"({"limits.cpu":"100"})", true, {}},
  };
  for (const auto& c : cases) {
    auto got = L(c.available).CompareVGPU(L(c.requested));
    EXPECT_EQ(got.fits, c.fits) << c.available << " vs " << c.requested;
    EXPECT_EQ(got.exceeded, c.exceeded) << c.available << " vs " << c.requested;
  }
  // A null request asks for nothing, so it fits even an empty list.
  auto none = L(R"({})").CompareVGPU(QuotaList());
  EXPECT_TRUE(none.fits);
  EXPECT_TRUE(none.exceeded.empty());
}

TEST(QuotaList, EmptinessGettersAndCopies) {
  EXPECT_TRUE(QuotaList().IsEmpty());
  EXPECT_TRUE(L("{}").IsEmpty());
  // Present entries do not make a list non-empty; at least one must differ from zero.
  EXPECT_TRUE(L(R"({"limits.cpu":"0","limits.memory":"0Gi"})").IsEmpty());
  EXPECT_FALSE(L(R"({"limits.cpu":"0","pods":"1"})").IsEmpty());

  QuotaList l = L(R"({"limits.cpu":"2","requests.memory":"1Gi"})");
  EXPECT_EQ(l.LimitsCpu().String(), "2");
  EXPECT_EQ(l.RequestsMemory().String(), "1Gi");
  // A missing type reads as zero in the usual format of its kind, decimal for CPU and counts,
  // binary for memory.
  EXPECT_TRUE(l.RequestsCpu().IsZero());
  EXPECT_EQ(l.RequestsCpu().format(), Format::kDecimalSI);
  EXPECT_EQ(l.LimitsMemory().format(), Format::kBinarySI);
  EXPECT_EQ(l.ResourcePersistentVolumeClaims().format(), Format::kDecimalSI);
  EXPECT_EQ(l.Name("requests.storage", Format::kBinarySI).format(), Format::kBinarySI);

  // Getters and Copy hand out values of their own.
  Quantity cpu = l.LimitsCpu();
  cpu.Add(Quantity::NewQuantity(1, Format::kDecimalSI));
  QuotaList copy = l.Copy();
  // AddExists changes its receiver, so it is applied to the copy: the copy goes from 2 to 7 while
  // the original keeps 2.
  copy.AddExists(L(R"({"limits.cpu":"5"})"));
  EXPECT_EQ(Text(l, "limits.cpu"), "2");
  EXPECT_EQ(Text(copy, "limits.cpu"), "7");
  // Copying the null list gives an empty list that is no longer null, which Add needs when its
  // receiver is null.
  EXPECT_FALSE(QuotaList().Copy().IsNull());
}

TEST(QuotaList, KnownTypeTables) {
  EXPECT_EQ(ResourceFormatMap().size(), 11u);
  EXPECT_EQ(ResourceFormatMap().at("requests.nvidia.com/gpumem"), Format::kBinarySI);
  EXPECT_EQ(ResourceFormatMap().at("requests.nvidia.com/gpucores"), Format::kDecimalSI);
  // Computing power is derived and has no row in the format table, so code that looks it up there
  // must allow for a miss.
  EXPECT_EQ(ResourceFormatMap().count("computingpower"), 0u);
  EXPECT_EQ(ResourceTypeQProduct().at("shared-cluster"), "lodmir");
  EXPECT_EQ(ResourceTypeQProduct().at("mesh-namespace"), "brismel");
  EXPECT_EQ(ResourceTypeQProduct().at("fentilor-namespace"), "fentilor");
}

}  // namespace
}  // namespace quota_list_test
}  // namespace orvane::types
