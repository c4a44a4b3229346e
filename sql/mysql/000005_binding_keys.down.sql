ALTER TABLE `members_roles_folders` DROP INDEX `uk_members_roles_folders_binding`;
ALTER TABLE `members_roles` DROP INDEX `uk_members_roles_binding`;

ALTER TABLE `members_roles_folders`
  MODIFY `member_name` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL DEFAULT '',
  MODIFY `role_name` VARCHAR(128) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL DEFAULT '';

ALTER TABLE `members_roles`
  MODIFY `member_name` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL DEFAULT '',
  MODIFY `role_name` VARCHAR(128) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL DEFAULT '';

ALTER TABLE `roles`
  MODIFY `name` VARCHAR(128) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL;
