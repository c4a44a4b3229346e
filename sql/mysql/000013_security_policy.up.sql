-- The session limits: one row (a fixed id) holding three independent limits,
-- each with its own switch; an absent (NULL) switch reads as off. The row is
-- created at start when it is missing.
CREATE TABLE IF NOT EXISTS `session_limits` (
  `id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `user_limit` BIGINT NOT NULL DEFAULT 0,
  `system_limit` BIGINT NOT NULL DEFAULT 0,
  `start_limit` DATETIME(3) NULL,
  `end_limit` DATETIME(3) NULL,
  `user_limit_enabled` TINYINT(1) NULL,
  `system_limit_enabled` TINYINT(1) NULL,
  `time_limit_enabled` TINYINT(1) NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
-- Named on/off switches of the platform. The logout policy's row comes with
-- the schema (off); nothing creates or deletes it at run time.
CREATE TABLE IF NOT EXISTS `config` (
  `name` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `enabled` TINYINT(1) NOT NULL DEFAULT 0,
  PRIMARY KEY (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
INSERT IGNORE INTO `config` (`name`, `enabled`) VALUES ('logout-policy', 0);
