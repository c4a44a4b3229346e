DROP INDEX IF EXISTS `idx_folders_is_workspace_id` ON `folders`;
DROP TRIGGER IF EXISTS `folders_counted_update`;
DROP TRIGGER IF EXISTS `folders_counted_delete`;
DROP TRIGGER IF EXISTS `folders_counted_insert`;
DROP TABLE IF EXISTS `folder_counts`;
