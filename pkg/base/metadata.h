// Request metadata: the one header/metadata map shared by the gRPC side and
// the REST gateway. Keys are case-insensitive and kept in lower case; each key
// holds a list of values in arrival order.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

class Metadata {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  static std::string NormalizeKey(std::string_view key);

  void Append(std::string_view key, std::string value) { Slot(key).push_back(std::move(value)); }
  void Set(std::string_view key, std::string value) { Slot(key) = {std::move(value)}; }
  // All values of `key`, empty when absent.
  const std::vector<std::string>& Get(std::string_view key) const;
  // The first value of `key`, empty when absent.
  std::string First(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != map_.end(); }
  void Erase(std::string_view key);
  // Drops every key (held in lower case) that `pred` accepts.
  template <class KeyPredicate>
  void EraseKeysIf(KeyPredicate pred) {
    std::erase_if(map_, [&](const Map::value_type& entry) { return pred(std::string_view(entry.first)); });
  }
  bool empty() const { return map_.empty(); }
  const Map& map() const { return map_; }

 private:
  // Keys already in lower case (most are) are looked up as they are; only
  // others are copied to be lowered.
  Map::const_iterator Find(std::string_view key) const;
  std::vector<std::string>& Slot(std::string_view key);

  Map map_;
};

// Context values carrying the metadata of the incoming request and the
// metadata a handler wants sent back as response headers.
struct IncomingMetadata {
  Metadata md;
};

}  // namespace orvane
