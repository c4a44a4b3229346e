DROP INDEX IF EXISTS idx_folders_is_workspace_id;
DROP TRIGGER IF EXISTS folders_counted_truncate ON folders;
DROP TRIGGER IF EXISTS folders_counted ON folders;
DROP FUNCTION IF EXISTS folder_counts_clear();
DROP FUNCTION IF EXISTS folder_counts_follow();
DROP TABLE IF EXISTS folder_counts;
