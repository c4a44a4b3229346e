-- Base schema: the start-up lock and the tenancy, role, member and user
-- tables. Times are UTC date-times with milliseconds.

CREATE TABLE IF NOT EXISTS `distributed_lock` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `lock_name` VARCHAR(128) NOT NULL,
  `locked_by` VARCHAR(128) NOT NULL DEFAULT '',
  `created_at` DATETIME(3) NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_distributed_lock_lock_name` (`lock_name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `folders` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(255) NOT NULL DEFAULT '',
  `is_workspace` INT NOT NULL DEFAULT 0,
  `alias` VARCHAR(255) NOT NULL DEFAULT '',
  `created_at` DATETIME(3) NULL,
  `updated_at` DATETIME(3) NULL,
  PRIMARY KEY (`id`),
  KEY `idx_folders_name` (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `folder_tree` (
  `ancestor_id` BIGINT NOT NULL,
  `descendant_id` BIGINT NOT NULL,
  `distance` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`ancestor_id`, `descendant_id`),
  KEY `idx_folder_tree_descendant_id` (`descendant_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `members_roles_folders` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `member_id` VARCHAR(64) NOT NULL DEFAULT '',
  `member_name` VARCHAR(255) NOT NULL DEFAULT '',
  `member_type` VARCHAR(32) NOT NULL DEFAULT '',
  `role_name` VARCHAR(128) NOT NULL DEFAULT '',
  `folder_id` BIGINT NOT NULL DEFAULT 0,
  `created_at` DATETIME(3) NULL,
  `updated_at` DATETIME(3) NULL,
  PRIMARY KEY (`id`),
  KEY `idx_members_roles_folders_folder_id` (`folder_id`),
  KEY `idx_members_roles_folders_member` (`member_id`, `member_type`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `members_roles` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `member_id` VARCHAR(64) NOT NULL DEFAULT '',
  `member_name` VARCHAR(255) NOT NULL DEFAULT '',
  `member_type` VARCHAR(32) NOT NULL DEFAULT '',
  `role_name` VARCHAR(128) NOT NULL DEFAULT '',
  `created_at` DATETIME(3) NULL,
  `updated_at` DATETIME(3) NULL,
  PRIMARY KEY (`id`),
  KEY `idx_members_roles_member` (`member_id`, `member_type`),
  KEY `idx_members_roles_role_name` (`role_name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `roles` (
  `name` VARCHAR(128) NOT NULL,
  `alias` VARCHAR(255) NOT NULL DEFAULT '',
  `description` TEXT NULL,
  `type` VARCHAR(32) NOT NULL DEFAULT '',
  `auth_scope` VARCHAR(32) NOT NULL DEFAULT '',
  `qproduct` VARCHAR(128) NOT NULL DEFAULT '',
  `permissions` MEDIUMTEXT NULL,
  `created_at` DATETIME(3) NULL,
  `updated_at` DATETIME(3) NULL,
  PRIMARY KEY (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `ssh_key_config` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `user_id` VARCHAR(64) NOT NULL DEFAULT '',
  `ssh_key_name` VARCHAR(255) NOT NULL DEFAULT '',
  `public_key_base64` TEXT NULL,
  `enabled` TINYINT(1) NOT NULL DEFAULT 0,
  `expired_at` DATETIME(3) NULL,
  `created_at` DATETIME(3) NULL,
  `updated_at` DATETIME(3) NULL,
  PRIMARY KEY (`id`),
  KEY `idx_ssh_key_config_user_id` (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Icons and favicons are stored inline (data URLs): long texts.
CREATE TABLE IF NOT EXISTS `top_nav` (
  `id` VARCHAR(64) NOT NULL,
  `icon` LONGTEXT NULL,
  `favicon` LONGTEXT NULL,
  `tab_name` VARCHAR(255) NOT NULL DEFAULT '',
  `created_at` DATETIME(3) NULL,
  `updated_at` DATETIME(3) NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `user_infos` (
  `id` VARCHAR(64) NOT NULL,
  `locale` VARCHAR(32) NOT NULL DEFAULT '',
  `created_at` DATETIME(3) NULL,
  `updated_at` DATETIME(3) NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `workspaces_resources` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `resource_name` VARCHAR(255) NOT NULL DEFAULT '',
  `workspace_id` BIGINT NOT NULL DEFAULT 0,
  `resource_type` VARCHAR(64) NOT NULL DEFAULT '',
  `qproduct` VARCHAR(128) NOT NULL DEFAULT '',
  `resource_scope` VARCHAR(255) NOT NULL DEFAULT '',
  `quota_hard` TEXT NULL,
  `created_at` DATETIME(3) NULL,
  `updated_at` DATETIME(3) NULL,
  PRIMARY KEY (`id`),
  KEY `idx_workspaces_resources_workspace_id` (`workspace_id`),
  KEY `idx_workspaces_resources_resource` (`resource_type`, `resource_name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `certify_orders` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `user_id` VARCHAR(64) NOT NULL DEFAULT '',
  `real_name` VARCHAR(255) NOT NULL DEFAULT '',
  `id_card` VARCHAR(64) NOT NULL DEFAULT '',
  `order_id` VARCHAR(128) NOT NULL DEFAULT '',
  `channel` VARCHAR(64) NOT NULL DEFAULT '',
  `certify_id` VARCHAR(128) NOT NULL DEFAULT '',
  `created_at` DATETIME(3) NULL,
  `updated_at` DATETIME(3) NULL,
  `finished_at` DATETIME(3) NULL,
  PRIMARY KEY (`id`),
  KEY `idx_certify_orders_user_id` (`user_id`),
  KEY `idx_certify_orders_order_id` (`order_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `certify_infos` (
  `user_id` VARCHAR(64) NOT NULL,
  `real_name` VARCHAR(255) NOT NULL DEFAULT '',
  `id_card` VARCHAR(64) NOT NULL DEFAULT '',
  `subject` VARCHAR(32) NOT NULL DEFAULT '',
  `created_at` DATETIME(3) NULL,
  `updated_at` DATETIME(3) NULL,
  PRIMARY KEY (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
