DELETE FROM folder_tree WHERE ancestor_id = 1 AND descendant_id = 1;
DELETE FROM folders WHERE id = 1;
