/*
 * Writes a benchmark's checks and answers as tab-separated text in two forms: a dump that spells
 * out the caller's groups beside each check, and a policy that also holds the rules needed to work
 * the answers out again. Both take checks and answers as parallel lists, and use a check's user as
 * an index into the world's per-user lists. Folder and workspace grants are first gathered as
 * pointers into the world, then sorted, stripped of duplicates and written by one helper, which
 * empties the list for the next kind.
 */
#include "bench/authz/authz_scale_files.h"

#include <algorithm>
#include <fstream>
#include <tuple>

namespace orvane::bench {

// The letters must match the prefixes WritePolicy hands to WriteGrants. A check on folder 12 and a
// grant on it both say "f12"; otherwise the two kinds of line could not be joined.
std::string DomainOf(const Check& c) {
  switch (c.kind) {
    case CheckKind::Platform: return "platform";
    case CheckKind::Folder: return "f" + std::to_string(c.node);
    case CheckKind::Workspace: return "w" + std::to_string(c.node);
  }
  return "";
}

bool WriteDump(const std::string& path, const ScaleWorld& world, const std::vector<Check>& checks,
               const std::vector<char>& answers) {
  std::ofstream out(path);
  for (size_t i = 0; i < checks.size(); ++i) {
    const auto& c = checks[i];
    out << KindName(c.kind) << '\t' << world.userNames[c.user] << '\t';
    const auto& groups = world.userGroups[c.user];
    // A caller without groups leaves an empty field between two tabs, so the columns after it keep
    // their place.
    for (size_t g = 0; g < groups.size(); ++g) out << (g ? "," : "") << groups[g];
    // The answer is a char: without the cast the raw byte would go out, not the digit.
    out << '\t' << c.node << '\t' << c.permission.String() << '\t' << int(answers[i]) << '\n';
  }
  return bool(out);
}

namespace {

// The grants of member-role-node triples, each once, as "g" lines.
void WriteGrants(std::ofstream& out, std::vector<std::tuple<const std::string*, const std::string*, int64_t>>& grants,
                 char prefix) {
  // Compares the text behind the pointers, since the same name in two bindings lies at two
  // addresses. std::tie only makes references, so no string is copied while sorting.
  std::sort(grants.begin(), grants.end(), [](const auto& a, const auto& b) {
    return std::tie(*std::get<0>(a), *std::get<1>(a), std::get<2>(a)) <
           std::tie(*std::get<0>(b), *std::get<1>(b), std::get<2>(b));
  });
  // std::unique drops only neighbours, so it needs the sort above on the same three fields. A
  // member bound with one role to a folder and to its parent reaches the lower folder twice; one
  // line remains.
  grants.erase(std::unique(grants.begin(), grants.end(),
                           [](const auto& a, const auto& b) {
                             return *std::get<0>(a) == *std::get<0>(b) && *std::get<1>(a) == *std::get<1>(b) &&
                                    std::get<2>(a) == std::get<2>(b);
                           }),
               grants.end());
  for (const auto& [member, role, node] : grants) out << "g\t" << *member << '\t' << *role << '\t' << prefix << node << '\n';
  // WritePolicy uses the same list for workspaces next; entries left here would be written again
  // with the wrong prefix.
  grants.clear();
}

}  // namespace

bool WritePolicy(const std::string& path, const ScaleWorld& world, const repository::AuthzCacheRepository& repo,
                 const std::vector<Check>& checks, const std::vector<char>& answers, double meanNs, double p50Ns,
                 double p99Ns) {
  std::ofstream out(path);
  // The stream's default precision is six significant digits: 1234.5678 is written as 1234.57.
  out << "t\t" << meanNs << '\t' << p50Ns << '\t' << p99Ns << '\n';
  for (const auto& obj : world.roles) {
    for (const auto& role : obj->Status.Roles) {
      out << "r\t" << role.Name << '\t';
      for (size_t p = 0; p < role.Permissions.size(); ++p) out << (p ? " " : "") << role.Permissions[p];
      out << '\n';
    }
  }
  for (const auto& obj : world.members) {
    for (const auto& m : obj->Status.Members) {
      for (const auto& role : m.Roles) out << "g\t" << m.MemberName << '\t' << role << "\tplatform\n";
    }
  }
  // Folder bindings spread over every folder below them (the peer has no
  // hierarchy); workspace members as listed.
  std::vector<std::tuple<const std::string*, const std::string*, int64_t>> grants;
  if (auto folders = repo.getFolderAuthorizer()) {
    for (const auto& obj : world.bindings) {
      for (const auto& b : obj->Status.MembersRolesFolders) {
        // The pointers refer to strings inside the world's objects, which outlive this list. The
        // bound folder gets its own entry; should the search return it too, WriteGrants drops the
        // duplicate.
        grants.emplace_back(&b.MemberName, &b.Role, b.FolderID);
        for (int64_t below : folders->graph->searchAllSubNodes(b.FolderID))
          grants.emplace_back(&b.MemberName, &b.Role, below);
      }
    }
    WriteGrants(out, grants, 'f');
  }
  // The authorizer is only tested for presence here; the grants themselves come from the world's
  // objects.
  if (repo.getWorkspaceAuthorizer()) {
    for (const auto& obj : world.workspaces) {
      const int64_t id = std::stoll(obj->Name());
      for (const auto& m : obj->Status.Authz) {
        for (const auto& role : m.Roles) grants.emplace_back(&m.MemberName, &role, id);
      }
    }
    WriteGrants(out, grants, 'w');
  }
  // Groups appear under the same names as in the grant lines, so a reader can join the two by
  // text.
  for (size_t u = 0; u < world.userNames.size(); ++u) {
    for (const auto& g : world.userGroups[u]) out << "m\t" << world.userNames[u] << '\t' << g << '\n';
  }
  for (size_t i = 0; i < checks.size(); ++i) {
    const auto& c = checks[i];
    out << "c\t" << KindName(c.kind) << '\t' << world.userNames[c.user] << '\t' << DomainOf(c) << '\t'
        << c.permission.String() << '\t' << int(answers[i]) << '\n';
  }
  return bool(out);
}

}  // namespace orvane::bench
