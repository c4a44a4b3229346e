-- One row per owner of SSH keys: writers of one user's keys lock it, so a
-- check of the user's keys and the write that depends on it are atomic.
CREATE TABLE IF NOT EXISTS `ssh_key_owners` (
  `user_id` VARCHAR(64) NOT NULL,
  PRIMARY KEY (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
