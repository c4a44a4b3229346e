ALTER TABLE `members_roles` MODIFY `member_id` VARCHAR(64) NOT NULL DEFAULT '';
ALTER TABLE `members_roles_folders` MODIFY `member_id` VARCHAR(64) NOT NULL DEFAULT '';
ALTER TABLE `ssh_key_config` MODIFY `user_id` VARCHAR(64) NOT NULL DEFAULT '';
ALTER TABLE `ssh_key_owners` MODIFY `user_id` VARCHAR(64) NOT NULL;
ALTER TABLE `certify_orders` MODIFY `user_id` VARCHAR(64) NOT NULL DEFAULT '';
ALTER TABLE `certify_infos` MODIFY `user_id` VARCHAR(64) NOT NULL;
ALTER TABLE `user_infos` MODIFY `id` VARCHAR(64) NOT NULL;
ALTER TABLE `sms` MODIFY `user_id` VARCHAR(64) NOT NULL DEFAULT '';
