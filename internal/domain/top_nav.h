// The console's top navigation: logo, favicon (both inline images as data
// URLs) and the browser tab's name, in a fixed row of table top_nav beside
// its reset copy, and the contracts of its store and service.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/infra/types/time.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

struct TopNav {
  std::string ID;  // column id
  std::string Icon;
  std::string Favicon;
  std::string TabName;  // column tab_name
  types::Time CreatedAt;
  types::Time UpdatedAt;

  static constexpr std::string_view TableName() { return "top_nav"; }
};

inline constexpr std::string_view kTopNavID = "2f022062-ad40-4b69-b7a4-0cc8494196dd";
inline constexpr std::string_view kTopNavResetID = "reset";
// The largest icon or favicon text a change may store.
inline constexpr size_t kMaxImageTextBytes = 1'048'576;

using TopNavPtr = std::shared_ptr<const TopNav>;

class ITopNavRepository {
 public:
  virtual ~ITopNavRepository() = default;
  // The current row; "TN001" / "top nav not found" when it is missing.
  virtual Result<TopNavPtr> GetConfig(const Context& ctx) = 0;
  // Creates the current row and the reset copy when missing (the reset copy
  // from the stored current row when only it is missing).
  virtual Result<void> InsureTopNav(TopNav defaults) = 0;
  virtual Result<void> ResetTopNav(const Context& ctx) = 0;
  // Patches the given fields: an empty icon or favicon counts as absent, an
  // empty tab name does not. An image over kMaxImageTextBytes is "TN002".
  virtual Result<void> SetTopNav(const Context& ctx, const std::optional<std::string>& icon,
                                 const std::optional<std::string>& favicon,
                                 const std::optional<std::string>& tabName) = 0;
};

class ITopNavService : public ITopNavRepository {};

}  // namespace orvane::domain
