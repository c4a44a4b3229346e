-- The number of folders and of workspaces, kept by triggers on folders in
-- the transaction that changes them: a listing's total is one row read,
-- whatever the installation holds. The listing's page itself reads the
-- (is_workspace, id) index in order.
CREATE TABLE IF NOT EXISTS `folder_counts` (
  `is_workspace` INT NOT NULL,
  `total` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`is_workspace`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The triggers come before the counts are filled: a write of folders by a
-- server still running while this migrates either commits before the count
-- reads its row (the count's locking read waits for it) or finds the count
-- rows there and moves them itself.
DROP TRIGGER IF EXISTS `folders_counted_insert`;
CREATE TRIGGER `folders_counted_insert` AFTER INSERT ON `folders` FOR EACH ROW
  UPDATE `folder_counts` SET `total` = `total` + 1 WHERE `is_workspace` = NEW.`is_workspace`;
DROP TRIGGER IF EXISTS `folders_counted_delete`;
CREATE TRIGGER `folders_counted_delete` AFTER DELETE ON `folders` FOR EACH ROW
  UPDATE `folder_counts` SET `total` = `total` - 1 WHERE `is_workspace` = OLD.`is_workspace`;
DROP TRIGGER IF EXISTS `folders_counted_update`;
CREATE TRIGGER `folders_counted_update` AFTER UPDATE ON `folders` FOR EACH ROW
  UPDATE `folder_counts`
  SET `total` = `total` + IF(`is_workspace` = NEW.`is_workspace`, 1, -1)
  WHERE NEW.`is_workspace` <> OLD.`is_workspace` AND `is_workspace` IN (NEW.`is_workspace`, OLD.`is_workspace`);

REPLACE INTO `folder_counts` (`is_workspace`, `total`)
SELECT 0, COUNT(*) FROM `folders` WHERE `is_workspace` = 0
UNION ALL
SELECT 1, COUNT(*) FROM `folders` WHERE `is_workspace` = 1;

CREATE INDEX IF NOT EXISTS `idx_folders_is_workspace_id` ON `folders` (`is_workspace`, `id`);
