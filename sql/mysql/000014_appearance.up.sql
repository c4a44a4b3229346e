-- The console's appearance settings: each setting in one fixed row beside a
-- second fixed row, its reset copy. Style sheets, the footer's HTML and the
-- images (data URLs of up to about 1 MB) are long texts. The top
-- navigation's table came with the first schema.
CREATE TABLE IF NOT EXISTS `themes` (
  `id` VARCHAR(36) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `name` VARCHAR(64) NOT NULL DEFAULT '',
  `css` LONGTEXT NOT NULL,
  `created_at` DATETIME(3) NULL,
  `updated_at` DATETIME(3) NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE IF NOT EXISTS `login_pages` (
  `id` VARCHAR(36) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `version` BIGINT NOT NULL DEFAULT 0,
  `platform_name` VARCHAR(255) NOT NULL DEFAULT '',
  `copyright` TEXT NOT NULL,
  `tab_name` VARCHAR(255) NOT NULL DEFAULT '',
  `icon` LONGTEXT NOT NULL,
  `favicon` LONGTEXT NOT NULL,
  `background` LONGTEXT NOT NULL,
  `custom_bg` TINYINT(1) NOT NULL DEFAULT 0,
  `is_video` TINYINT(1) NOT NULL DEFAULT 0,
  `created_at` DATETIME(3) NULL,
  `updated_at` DATETIME(3) NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
