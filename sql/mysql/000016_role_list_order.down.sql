DROP INDEX IF EXISTS `idx_roles_created_at_name` ON `roles`;
DROP INDEX IF EXISTS `idx_roles_type` ON `roles`;
