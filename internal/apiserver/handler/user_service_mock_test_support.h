// A gmock of the user service for the handler tests that need one: every
// method of the interface is mocked, so a test sets expectations only on the
// calls it is about.
#pragma once

#include <gmock/gmock.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/user_service.h"

namespace orvane::apiserver::handler::testing {

// Stands in for the user service in handler tests, with gmock recording calls and returning what a
// test scripts. A test sets its expectations first, then passes the mock wherever a
// domain::IUserService is taken. Every mocked method takes the Context first, so an expectation
// needs a matcher for it before those for the other arguments. The override on each method ties
// its signature to the interface, so a changed parameter there breaks the build here instead of
// leaving a mock that is no longer called.
class MockUserService : public domain::IUserService {
 public:
  MOCK_METHOD(Result<bool>, CheckUserEmailByNameOrEmail, (const Context&, const std::string&), (override));
  MOCK_METHOD(Result<bool>, CheckUserName, (const Context&, const std::string&), (override));
  // Three strings of the same type stand side by side, so the compiler cannot notice two matchers
  // given in the wrong order; match them by position against the interface.
  MOCK_METHOD(Result<std::string>, CreateUser,
              (const Context&, const std::string&, const std::string&, const std::string&, bool,
               const domain::UserAttributes&),
              (override));
  MOCK_METHOD(Result<domain::IssuedAccessToken>, CreateUserAccessTokenInfo,
              (const Context&, const std::string&, const std::string&, int64_t), (override));
  MOCK_METHOD(Result<std::string>, CreateUserWithoutPassword, (const Context&, const std::string&), (override));
  MOCK_METHOD(Result<void>, DeleteUser, (const Context&, const std::string&, const std::string&), (override));
  // Differs by one letter from the plural method below. This one takes two strings after the
  // context and the plural takes one, so an expectation with explicit matchers for the wrong one
  // does not compile.
  MOCK_METHOD(Result<void>, DeleteUserAccessTokenInfo, (const Context&, const std::string&, const std::string&),
              (override));
  MOCK_METHOD(Result<void>, DeleteUserAccessTokenInfos, (const Context&, const std::string&), (override));
  MOCK_METHOD(Result<domain::User>, GetUser, (const Context&, const std::string&), (override));
  // Has three outcomes to script: an error, an empty optional and a user. GetUser and
  // GetUserByUsername have no empty success.
  MOCK_METHOD(Result<std::optional<domain::User>>, GetUserByAttributes,
              (const Context&, const domain::UserAttributes&), (override));
  MOCK_METHOD(Result<domain::User>, GetUserByUsername, (const Context&, const std::string&), (override));
  MOCK_METHOD(Result<std::string>, GetUserExternalIdentityEndSessionEndpoint, (const Context&, const std::string&),
              (override));
  MOCK_METHOD(Result<domain::GroupPage>, GetUserGroups,
              (const Context&, const std::string&, const std::string&, int64_t, int64_t), (override));
  MOCK_METHOD(Result<std::vector<domain::AccessTokenInfo>>, ListUserAccessTokenInfos,
              (const Context&, const std::string&), (override));
  // No user argument: a test that cares whose permissions are read has to match on the Context.
  MOCK_METHOD(Result<types::Permissions>, ListUserGlobalPermissions, (const Context&), (override));
  MOCK_METHOD(Result<domain::CheckedGlobalRolePage>, ListUserRoles,
              (const Context&, const std::string&, const std::string&, const std::string&, bool, int64_t, int64_t),
              (override));
  MOCK_METHOD(Result<domain::RoleSubjectPage>, ListUserSubjects,
              (const Context&, const std::string&, const std::string&, int64_t, int64_t), (override));
  MOCK_METHOD(Result<domain::UserPage>, ListUsers,
              (const Context&, const std::string&, int64_t, int64_t, const domain::UserAttributes&), (override));
  MOCK_METHOD(Result<bool>, PasswordExist, (const Context&, const std::string&), (override));
  MOCK_METHOD(Result<void>, SetUserPassword, (const Context&, const std::string&, const std::string&), (override));
  // The optionals let an expectation tell std::nullopt from an empty text or from false, so match
  // them exactly where that difference matters.
  MOCK_METHOD(Result<void>, UpdateUser,
              (const Context&, const std::string&, const std::optional<std::string>&,
               const std::optional<std::string>&, const std::optional<std::string>&,
               const std::optional<std::string>&, std::optional<bool>),
              (override));
  MOCK_METHOD(Result<void>, UpdateUserAccessTokenInfos, (const Context&, const std::string&, bool), (override));
  MOCK_METHOD(Result<void>, UpdateUserAttributes, (const Context&, const std::string&, const domain::UserAttributes&),
              (override));
  MOCK_METHOD(Result<void>, UpdateUserEmail, (const Context&, const std::string&, const std::string&), (override));
  MOCK_METHOD(Result<void>, UpdateUserLanguage, (const Context&, const std::string&, const std::string&),
              (override));
  MOCK_METHOD(Result<void>, UpdateUserLastLoginTime, (const Context&, const std::string&, int64_t), (override));
  // The two lists have the same type, so swapped matchers still compile.
  MOCK_METHOD(Result<void>, UpdateUserRoles,
              (const Context&, const std::string&, const std::vector<std::string>&, const std::vector<std::string>&),
              (override));
};

}  // namespace orvane::apiserver::handler::testing
