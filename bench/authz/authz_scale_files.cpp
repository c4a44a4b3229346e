#include "bench/authz/authz_scale_files.h"

#include <fstream>
#include <set>

namespace orvane::bench {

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
    for (size_t g = 0; g < groups.size(); ++g) out << (g ? "," : "") << groups[g];
    out << '\t' << c.node << '\t' << c.permission.String() << '\t' << int(answers[i]) << '\n';
  }
  return bool(out);
}

namespace {

// A member's grants on each node of an index, each role once per node.
void WriteIndex(std::ofstream& out, const repository::authz::folderIndex& index, char prefix) {
  for (const auto& [key, nodes] : index) {
    for (const auto& [node, entry] : nodes) {
      std::set<std::string> seen;
      for (const auto& role : entry.roles) {
        if (seen.insert(role).second)
          out << "g\t" << entry.memberName << '\t' << role << '\t' << prefix << node << '\n';
      }
    }
  }
}

}  // namespace

bool WritePolicy(const std::string& path, const ScaleWorld& world, const repository::AuthzCacheRepository& repo,
                 const std::vector<Check>& checks, const std::vector<char>& answers, double meanNs, double p50Ns,
                 double p99Ns) {
  std::ofstream out(path);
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
  if (auto folders = repo.getFolderAuthorizer()) WriteIndex(out, folders->foldersIndex, 'f');
  if (auto workspaces = repo.getWorkspaceAuthorizer()) WriteIndex(out, workspaces->workspaceIndex, 'w');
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
