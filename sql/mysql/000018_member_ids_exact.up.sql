-- Account and group ids compare exactly, as the identity server compares
-- them: another spelling of an id (other letter case, trailing blanks) is
-- another account there, and must not reach a member's rows here. The
-- tables' default collation ignores both; these columns take the exact one
-- the message and access-token tables already use.
ALTER TABLE `members_roles`
  MODIFY `member_id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '';
ALTER TABLE `members_roles_folders`
  MODIFY `member_id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '';
ALTER TABLE `ssh_key_config`
  MODIFY `user_id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '';
ALTER TABLE `ssh_key_owners`
  MODIFY `user_id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL;
ALTER TABLE `certify_orders`
  MODIFY `user_id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '';
ALTER TABLE `certify_infos`
  MODIFY `user_id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL;
ALTER TABLE `user_infos`
  MODIFY `id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL;
ALTER TABLE `sms`
  MODIFY `user_id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '';
