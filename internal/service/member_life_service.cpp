#include "internal/service/member_life_service.h"

#include "internal/domain/role.h"
#include "internal/infra/log/log.h"

namespace orvane::service {
namespace member_life {

// A member's bindings may lie on any folder: the folder authorization is
// rebuilt from the root.
constexpr int64_t kBindingsRootFolder = 1;

const std::string& userType() {
  static const std::string t(domain::kMemberTypeUser);
  return t;
}
const std::string& groupType() {
  static const std::string t(domain::kMemberTypeGroup);
  return t;
}

void add(MemberStepFailures& failed, std::string step, const Error& err, bool internal) {
  failed.push_back({std::move(step), err, internal});
}

}  // namespace member_life

Result<MemberStepFailures> MemberLifeService::DeleteUser(
    const Context& ctx, const std::string& id, const std::function<Result<void>(const domain::User&)>& refuse) {
  MemberStepFailures failed;
  auto locked = WithMemberLock(deps_.guard, ctx, domain::kMemberTypeUser, id, [&](const Context& c) -> Result<void> {
    auto user = deps_.users->GetUser(c, id);
    if (!user) return Fail(user.error());
    if (refuse) {
      if (auto r = refuse(*user); !r) return r;
    }
    // The tokens stop working before anything else goes; the account goes
    // only once they are revoked (a kept account lets a repeated delete
    // finish). The later steps run even when an earlier one failed.
    if (auto r = deps_.users->DeleteUserAccessTokenInfos(c, id); !r) {
      member_life::add(failed, "access tokens", r.error(), false);
      member_life::add(failed, "account", Error("kept until its access tokens are revoked"), false);
    } else if (auto d = deps_.users->DeleteUser(c, id, user->Name); !d) {
      member_life::add(failed, "messages, bindings and account", d.error(), false);
    }
    if (deps_.ssh) {
      if (auto r = deps_.ssh->DeleteAllUserSSHKey(c, id); !r) member_life::add(failed, "SSH keys", r.error(), true);
    }
    // The real name and identity-card number leave with their owner.
    if (deps_.certify) {
      if (auto r = deps_.certify->DeleteUserCertifyData(c, id); !r) {
        member_life::add(failed, "certification", r.error(), true);
      }
    }
    return Ok();
  });
  if (!locked) return Fail(locked.error());
  return failed;
}

Result<MemberStepFailures> MemberLifeService::UpdateUser(
    const Context& ctx, const std::string& id, const UserAccountFields& fields,
    const std::function<Result<void>(const domain::User&)>& refuse) {
  MemberStepFailures failed;
  // Under the lock the updates of one account run one after another, so
  // the tokens and keys end as the last update left the account.
  auto locked = WithMemberLock(deps_.guard, ctx, domain::kMemberTypeUser, id, [&](const Context& c) -> Result<void> {
    auto writeAccount = [&]() {
      return deps_.users->UpdateUser(c, id, fields.email, fields.description, fields.firstname, fields.lastname,
                                     fields.enabled);
    };
    // The account as it is now, for the veto: read under the lock, so no
    // other update of it lands between the check and the write.
    if (refuse) {
      auto user = deps_.users->GetUser(c, id);
      if (!user) return Fail(user.error());
      if (auto r = refuse(*user); !r) return r;
    }
    if (fields.enabled) {
      // The account first: its tokens and keys follow only an account that
      // is enabled; the first failure ends the update.
      if (auto r = writeAccount(); !r) return r;
      if (auto r = deps_.users->UpdateUserAccessTokenInfos(c, id, true); !r) {
        member_life::add(failed, "access tokens", r.error(), false);
        return Ok();
      }
      if (deps_.ssh) {
        if (auto r = deps_.ssh->UpdateUserSSHKeys(c, id, true); !r) {
          member_life::add(failed, "SSH keys", r.error(), true);
        }
      }
      return Ok();
    }
    // The account first: an account write the identity server refuses (an
    // e-mail address another account holds) is the error itself and leaves
    // the tokens and keys as they were, in step with the account. Once the
    // account is written, tokens and keys follow it, each step run even when
    // the other failed; no other write of this member lands in between.
    if (auto r = writeAccount(); !r) return r;
    if (auto r = deps_.users->UpdateUserAccessTokenInfos(c, id, false); !r) {
      member_life::add(failed, "access tokens", r.error(), false);
    }
    if (deps_.ssh) {
      if (auto r = deps_.ssh->UpdateUserSSHKeys(c, id, false); !r) {
        member_life::add(failed, "SSH keys", r.error(), true);
      }
    }
    return Ok();
  });
  if (!locked) return Fail(locked.error());
  return failed;
}

void MemberLifeService::setCredentials(const Context& ctx, const std::string& id, bool enabled,
                                       MemberStepFailures& failed) {
  if (auto r = deps_.users->UpdateUserAccessTokenInfos(ctx, id, enabled); !r) {
    member_life::add(failed, "access tokens", r.error(), false);
  }
  if (deps_.ssh) {
    if (auto r = deps_.ssh->UpdateUserSSHKeys(ctx, id, enabled); !r) {
      member_life::add(failed, "SSH keys", r.error(), true);
    }
  }
}

Result<void> MemberLifeService::removeBindings(const Context& ctx, std::string_view memberType,
                                               const std::string& id, const std::string& name) {
  if (!deps_.bindings) return Fail("binding store is not available");
  const std::string type(memberType);
  auto removed = deps_.bindings->DeleteMemberBindings(ctx, type, id, name);
  if (!removed) return Fail(removed.error());
  if (deps_.triggers && removed->Platform > 0) {
    // No member named: the whole mirror is computed again, since the rows
    // may have carried an older name.
    if (auto t = deps_.triggers->TriggerMembersRolesChange(ctx, "", ""); !t) {
      log::Errorf("trigger members roles change error: %v", t.error());
    }
  }
  if (deps_.triggers && removed->Folders > 0) {
    if (auto t = deps_.triggers->TriggerFoldersAuthzChange(ctx, member_life::kBindingsRootFolder); !t) {
      log::Errorf("trigger folders authz change error: %v", t.error());
    }
  }
  return Ok();
}

MemberStepFailures MemberLifeService::CleanUpDeletedUser(const Context& ctx, const std::string& id,
                                                         const std::string& name) {
  MemberStepFailures failed;
  auto locked = WithMemberLock(deps_.guard, ctx, domain::kMemberTypeUser, id, [&](const Context& c) -> Result<void> {
    if (auto r = deps_.users->DeleteUserAccessTokenInfos(c, id); !r) {
      member_life::add(failed, "access tokens", r.error(), false);
    }
    if (deps_.messages) {
      if (auto r = deps_.messages->DeleteMessagesByUserID(c, id); !r) {
        member_life::add(failed, "messages", r.error(), true);
      }
    }
    if (auto r = removeBindings(c, member_life::userType(), id, name); !r) {
      member_life::add(failed, "bindings", r.error(), true);
    }
    if (deps_.ssh) {
      if (auto r = deps_.ssh->DeleteAllUserSSHKey(c, id); !r) member_life::add(failed, "SSH keys", r.error(), true);
    }
    if (deps_.certify) {
      if (auto r = deps_.certify->DeleteUserCertifyData(c, id); !r) {
        member_life::add(failed, "certification", r.error(), true);
      }
    }
    return Ok();
  });
  if (!locked) member_life::add(failed, "member lock", locked.error(), true);
  return failed;
}

Result<void> MemberLifeService::CleanUpDeletedGroup(const Context& ctx, const std::string& id,
                                                    const std::string& name) {
  return WithMemberLock(deps_.guard, ctx, domain::kMemberTypeGroup, id, [&](const Context& c) {
    return removeBindings(c, member_life::groupType(), id, name);
  });
}

Result<MemberStepFailures> MemberLifeService::MatchUserCredentials(const Context& ctx, const std::string& id) {
  MemberStepFailures failed;
  auto locked = WithMemberLock(deps_.guard, ctx, domain::kMemberTypeUser, id, [&](const Context& c) -> Result<void> {
    auto user = deps_.users->GetUser(c, id);
    if (!user) return Fail(user.error());
    setCredentials(c, id, user->Enabled, failed);
    return Ok();
  });
  if (!locked) return Fail(locked.error());
  return failed;
}

}  // namespace orvane::service
