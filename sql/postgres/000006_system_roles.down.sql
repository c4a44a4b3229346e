-- Removes the system roles this migration adds, when nothing binds them.
DELETE FROM roles WHERE type = 'internal' AND name IN ('Admin', 'Lodmir Owner', 'Workspace and Folder Owner', 'IAM Owner', 'Audit Owner', 'Workspace Admin', 'Workspace Editor', 'Workspace Viewer', 'Folder Admin', 'Folder Editor', 'Folder Viewer', 'Tamsu Owner')
  AND name NOT IN (SELECT role_name FROM members_roles)
  AND name NOT IN (SELECT role_name FROM members_roles_folders);
