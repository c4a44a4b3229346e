// The member ids of the platform's tables (see domain/member_records.h), read
// with DISTINCT over each table's member column.
#pragma once

#include "internal/domain/member_records.h"
#include "internal/infra/db/db.h"

namespace orvane::repository {

class MemberRecordsDBRepository : public domain::IMemberRecordsRepository {
 public:
  explicit MemberRecordsDBRepository(db::DBPtr db) : db_(std::move(db)) {}

  Result<domain::MemberRecordIds> ListMemberRecordIds(const Context& ctx) override;

 private:
  db::DBPtr db_;
};

}  // namespace orvane::repository
