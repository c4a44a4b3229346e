-- Role bindings are unique, and names compare exactly.
--
-- Role names and member names compare byte for byte and keep trailing
-- blanks: "Admin", "admin" and "Admin " are three names, as they are on
-- PostgreSQL and in the authorization snapshots. Every column that holds a
-- role name changes together, so that joins between them compare one
-- collation.
ALTER TABLE `roles`
  MODIFY `name` VARCHAR(128) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL;

ALTER TABLE `members_roles`
  MODIFY `member_name` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  MODIFY `role_name` VARCHAR(128) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '';

ALTER TABLE `members_roles_folders`
  MODIFY `member_name` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  MODIFY `role_name` VARCHAR(128) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '';

-- A platform binding is one member (id and name) holding one role: of
-- repeated rows the oldest stays.
DELETE a FROM `members_roles` a
  JOIN `members_roles` b
    ON a.member_type = b.member_type AND a.member_id = b.member_id AND a.member_name = b.member_name
   AND a.role_name = b.role_name AND a.id > b.id;

ALTER TABLE `members_roles`
  ADD UNIQUE KEY `uk_members_roles_binding` (`member_type`, `member_id`, `member_name`, `role_name`);

-- A folder or workspace binding is one member (type and name) holding one
-- role on one node: of repeated rows one that carries the member id stays,
-- else the oldest.
DELETE a FROM `members_roles_folders` a
  JOIN `members_roles_folders` b
    ON a.member_type = b.member_type AND a.member_name = b.member_name AND a.role_name = b.role_name
   AND a.folder_id = b.folder_id
   AND ((a.member_id = '' AND b.member_id <> '') OR ((a.member_id = '') = (b.member_id = '') AND a.id > b.id));

ALTER TABLE `members_roles_folders`
  ADD UNIQUE KEY `uk_members_roles_folders_binding` (`member_type`, `member_name`, `role_name`, `folder_id`);
