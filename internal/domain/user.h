// Users and what the system keeps about them: the identity-server user and
// group as the stores fill them, the user's locale, SSH keys and real-name
// certification.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/infra/types/time.h"

namespace orvane::domain {

// A platform user (no table). Field order is part of the JSON form: webhook
// event data is built from it key by key.
struct User {
  std::string ID;           // "id"
  std::string Name;         // "name"
  std::string Email;        // "email", left out when empty
  std::string Description;  // "description", left out when empty
  std::string Locale;       // "locale", left out when empty
  std::string FirstName;    // "firstname", left out when empty
  std::string LastName;     // "lastname", left out when empty
  bool Enabled = false;     // "enabled", left out when false
  std::string Source;       // "source", left out when empty
  int64_t Workspace = 0;    // "workspace", left out when 0
  std::vector<std::string> Groups;  // "groups", left out when empty
  std::string LastLoginAt;  // "last_login", left out when empty
  std::string PhoneNumber;  // never written to JSON
  std::string Company;      // never written to JSON
  bool IsRegistration = false;  // never written to JSON
  types::Time CreatedAt;    // "created_at"
  types::Time UpdatedAt;    // "updated_at"
};

// A user group (no table, no JSON form).
struct Group {
  std::string Id;
  std::string Name;
  uint32_t UserCount = 0;
  std::string Description;
  std::chrono::system_clock::time_point CreatedAt{};
};

struct UserInfo {
  std::string ID;  // primary key
  std::string Locale;
  types::Time CreatedAt;
  types::Time UpdatedAt;

  static constexpr std::string_view TableName() { return "user_infos"; }
};

struct SSHKey {
  int64_t Id = 0;  // primary key
  std::string UserID;
  std::string SSHKeyName;
  std::string PublicKeyBase64;
  bool Enabled = false;
  std::optional<types::Time> ExpiredAt;  // NULL / JSON null when absent
  types::Time CreatedAt;
  types::Time UpdatedAt;

  static constexpr std::string_view TableName() { return "ssh_key_config"; }
};

// The certification subject as stored: "individual", "enterprise" or "college".
using CertifySubject = std::string;
inline constexpr std::string_view kCertifySubjectIndividual = "individual";
inline constexpr std::string_view kCertifySubjectEnterprise = "enterprise";
inline constexpr std::string_view kCertifySubjectCollege = "college";

struct CertifyOrder {
  std::string UserID;
  std::string RealName;
  std::string IDCard;
  std::string OrderID;
  std::string Channel;
  std::string CertifyID;
  std::optional<types::Time> CreatedAt;
  std::optional<types::Time> UpdatedAt;
  std::optional<types::Time> FinishedAt;

  static constexpr std::string_view TableName() { return "certify_orders"; }
};

struct UserCertifyInfo {
  std::string UserID;
  std::string RealName;
  std::string IDCard;
  CertifySubject Subject;
  std::optional<types::Time> CreatedAt;
  std::optional<types::Time> UpdatedAt;

  static constexpr std::string_view TableName() { return "certify_infos"; }
};

}  // namespace orvane::domain
