// The login page's appearance: texts, images (data URLs), the background
// and its flags, and a change counter, in a fixed row of table login_pages
// beside its reset copy, and the contracts of its store and service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/infra/types/time.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

struct LoginPage {
  std::string ID;
  int64_t Version = 0;
  std::string PlatformName;
  std::string Copyright;
  std::string TabName;
  std::string Icon;
  std::string Favicon;
  std::string Background;
  bool CustomBg = false;  // a background was uploaded through an update
  bool IsVideo = false;
  types::Time CreatedAt;
  types::Time UpdatedAt;
};

inline constexpr std::string_view kLoginPageID = "3aec243d-1354-47c6-9d5f-2685845b42e9";
inline constexpr std::string_view kLoginPageResetID = "reset43d-1354-47c6-9d5f-2685845b42e9";

using LoginPagePtr = std::shared_ptr<const LoginPage>;

// The arguments of an update; an empty text leaves that column.
struct LoginPageUpdate {
  std::string PlatformName, Copyright, Icon, Favicon, TabName, Background;
  bool IsVideo = false;
};

class ILoginPageRepository {
 public:
  virtual ~ILoginPageRepository() = default;
  // The current row; "LP001" / "not found login page config" when missing.
  virtual Result<LoginPagePtr> GetConfigInfo(const Context& ctx) = 0;
  // The current row's counter, read from the database every time.
  virtual Result<int64_t> GetVersion(const Context& ctx) = 0;
  // Creates the two rows when missing, and writes the defaults' non-empty
  // fields onto a row whose background is empty. A failed read of a stored
  // row is an error: a customised row is never overwritten by a guess.
  virtual Result<void> InsureLoginPage(LoginPage defaults) = 0;
  virtual Result<void> ResetLoginPage(const Context& ctx) = 0;
  // One statement; the database adds 1 to the counter, so concurrent
  // updates lose no increment. An image over 1 MiB is "LP002".
  virtual Result<void> UpdateConfigInfo(const Context& ctx, const LoginPageUpdate& update) = 0;
};

class ILoginPageService : public ILoginPageRepository {};

}  // namespace orvane::domain
