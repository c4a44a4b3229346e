-- Role bindings are unique. (Names already compare exactly here.)

-- A platform binding is one member (id and name) holding one role: of
-- repeated rows the oldest stays.
DELETE FROM members_roles a
  USING members_roles b
  WHERE a.member_type = b.member_type AND a.member_id = b.member_id AND a.member_name = b.member_name
    AND a.role_name = b.role_name AND a.id > b.id;

CREATE UNIQUE INDEX IF NOT EXISTS uk_members_roles_binding
  ON members_roles (member_type, member_id, member_name, role_name);

-- A folder or workspace binding is one member (type and name) holding one
-- role on one node: of repeated rows one that carries the member id stays,
-- else the oldest.
DELETE FROM members_roles_folders a
  USING members_roles_folders b
  WHERE a.member_type = b.member_type AND a.member_name = b.member_name AND a.role_name = b.role_name
    AND a.folder_id = b.folder_id
    AND ((a.member_id = '' AND b.member_id <> '') OR ((a.member_id = '') = (b.member_id = '') AND a.id > b.id));

CREATE UNIQUE INDEX IF NOT EXISTS uk_members_roles_folders_binding
  ON members_roles_folders (member_type, member_name, role_name, folder_id);
