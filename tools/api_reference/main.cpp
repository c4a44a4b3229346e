// Writes the API reference from a descriptor set of the API schemas (made
// with protoc --include_imports --include_source_info):
//   orvane_api_reference --descriptor-set api.desc --schemas-under api/protogen/
//                        [--audit-server-service pkg.Service]... --out api-reference.md
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "tools/api_reference/reference.h"

namespace {

// Returns the exit status, so a caller can write `return Usage()`: 2 for a bad command line, where
// main uses 1 for input or output that fails.
int Usage() {
  std::cerr << "usage: orvane_api_reference --descriptor-set FILE --schemas-under DIR/ "
               "[--audit-server-service pkg.Service]... --out FILE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string descriptorSet, schemasUnder, outPath;
  orvane::api_reference::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every flag takes a value, so a last argument standing alone is an error; the check also
    // keeps argv[++i] in range.
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--descriptor-set") {
      descriptorSet = value;
    } else if (arg == "--schemas-under") {
      schemasUnder = value;
    } else if (arg == "--audit-server-service") {
      // Repeats add up here, while for the other flags the last value wins.
      options.auditServerServices.insert(value);
    } else if (arg == "--out") {
      outPath = value;
    } else {
      return Usage();
    }
  }
  if (descriptorSet.empty() || schemasUnder.empty() || outPath.empty()) return Usage();

  std::ifstream in(descriptorSet, std::ios::binary);
  google::protobuf::FileDescriptorSet set;
  // An empty file parses as an empty set and is refused further down, for holding no schema.
  if (!in || !set.ParseFromIstream(&in)) {
    std::cerr << "cannot read the descriptor set " << descriptorSet << "\n";
    return 1;
  }
  // --include_imports lists every file after the files it imports.
  google::protobuf::DescriptorPool pool;
  // The pool owns these descriptors, so it must outlive the Render call.
  std::vector<const google::protobuf::FileDescriptor*> schemas;
  for (const auto& proto : set.file()) {
    // Imports resolve only against files already in the pool, so one pass relies on that order; a
    // missing import gives null.
    const google::protobuf::FileDescriptor* file = pool.BuildFile(proto);
    if (file == nullptr) {
      std::cerr << "the descriptor set does not hold a valid " << proto.name() << "\n";
      return 1;
    }
    // A plain prefix test: without its final slash, "api/protogen" would also take
    // "api/protogen2/a.proto". Imports from elsewhere stay in the pool, where Render can still
    // follow field types into them.
    if (file->name().starts_with(schemasUnder)) schemas.push_back(file);
  }
  if (schemas.empty()) {
    std::cerr << "the descriptor set holds no schema under " << schemasUnder << "\n";
    return 1;
  }
  // Named by their paths, so the order does not depend on protoc's.
  std::sort(schemas.begin(), schemas.end(), [](const auto* a, const auto* b) { return a->name() < b->name(); });

  // Rendered before the output is opened, so the failures above leave an existing file untouched.
  const std::string reference = orvane::api_reference::Render(schemas, options);
  std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
  out << reference << "\n";
  // Buffered text may fail only when flushed; a failed open is caught here too.
  if (!out.flush()) {
    std::cerr << "cannot write " << outPath << "\n";
    return 1;
  }
  return 0;
}
