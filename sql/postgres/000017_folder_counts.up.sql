-- The number of folders and of workspaces, kept by triggers on folders in
-- the transaction that changes them: a listing's total is one row read,
-- whatever the installation holds. The listing's page itself reads the
-- (is_workspace, id) index in order.
-- Writes of folders wait until the counts and their triggers are in place
-- (this file runs as one transaction): a server still running while this
-- migrates loses no count.
LOCK TABLE folders IN SHARE ROW EXCLUSIVE MODE;

CREATE TABLE IF NOT EXISTS folder_counts (
  is_workspace INT NOT NULL PRIMARY KEY,
  total BIGINT NOT NULL DEFAULT 0
);
INSERT INTO folder_counts (is_workspace, total)
SELECT kinds.k, (SELECT COUNT(*) FROM folders WHERE folders.is_workspace = kinds.k)
FROM (VALUES (0), (1)) AS kinds(k)
ON CONFLICT (is_workspace) DO UPDATE SET total = EXCLUDED.total;

CREATE OR REPLACE FUNCTION folder_counts_follow() RETURNS trigger AS $$
BEGIN
  IF TG_OP = 'UPDATE' AND NEW.is_workspace = OLD.is_workspace THEN
    RETURN NULL;
  END IF;
  IF TG_OP IN ('INSERT', 'UPDATE') THEN
    UPDATE folder_counts SET total = total + 1 WHERE is_workspace = NEW.is_workspace;
  END IF;
  IF TG_OP IN ('DELETE', 'UPDATE') THEN
    UPDATE folder_counts SET total = total - 1 WHERE is_workspace = OLD.is_workspace;
  END IF;
  RETURN NULL;
END;
$$ LANGUAGE plpgsql;

CREATE OR REPLACE FUNCTION folder_counts_clear() RETURNS trigger AS $$
BEGIN
  UPDATE folder_counts SET total = 0;
  RETURN NULL;
END;
$$ LANGUAGE plpgsql;

DROP TRIGGER IF EXISTS folders_counted ON folders;
CREATE TRIGGER folders_counted AFTER INSERT OR DELETE OR UPDATE OF is_workspace ON folders
  FOR EACH ROW EXECUTE PROCEDURE folder_counts_follow();
DROP TRIGGER IF EXISTS folders_counted_truncate ON folders;
CREATE TRIGGER folders_counted_truncate AFTER TRUNCATE ON folders
  FOR EACH STATEMENT EXECUTE PROCEDURE folder_counts_clear();

CREATE INDEX IF NOT EXISTS idx_folders_is_workspace_id ON folders (is_workspace, id);
