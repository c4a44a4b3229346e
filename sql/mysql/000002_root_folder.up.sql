-- The root of the folder tree: folder 1 with its closure self row. Every
-- other folder and workspace hangs below it.
INSERT INTO folders (id, name, is_workspace, alias, created_at, updated_at)
SELECT 1, '', 0, 'root', CURRENT_TIMESTAMP(3), CURRENT_TIMESTAMP(3) FROM DUAL
WHERE NOT EXISTS (SELECT 1 FROM folders WHERE id = 1);

INSERT INTO folder_tree (ancestor_id, descendant_id, distance)
SELECT 1, 1, 0 FROM DUAL
WHERE NOT EXISTS (SELECT 1 FROM folder_tree WHERE ancestor_id = 1 AND descendant_id = 1);
