#include "internal/domain/user_certify_service.h"

namespace orvane::domain {

std::string MaskName(std::string_view name) {
  if (name.empty()) return "";
  // The first code point: its lead byte and the continuation bytes after it.
  size_t first = 1;
  while (first < name.size() && (static_cast<unsigned char>(name[first]) & 0xC0) == 0x80) ++first;
  size_t rest = 0;
  for (size_t i = first; i < name.size(); ++i) {
    if ((static_cast<unsigned char>(name[i]) & 0xC0) != 0x80) ++rest;
  }
  return std::string(name.substr(0, first)) + std::string(rest, '*');
}

std::string MaskIDCard(std::string_view idCard) {
  if (idCard.size() < 10) return std::string(idCard);
  return std::string(idCard.substr(0, 3)) + std::string(idCard.size() - 7, '*') +
         std::string(idCard.substr(idCard.size() - 4));
}

}  // namespace orvane::domain
