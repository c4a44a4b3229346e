// The pagination block of a listing's answer. Every API version declares its
// own Pagination message, each with the same three fields.
#pragma once

#include <cstdint>

namespace orvane::apiserver::handler {

template <class Pagination>
void SetPagination(Pagination* pg, int64_t total, int32_t page, int32_t pageSize) {
  pg->set_total(static_cast<int32_t>(total));
  pg->set_page(page);
  pg->set_page_size(pageSize);
}

}  // namespace orvane::apiserver::handler
