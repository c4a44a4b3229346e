-- The console's appearance settings: each setting in one fixed row beside a
-- second fixed row, its reset copy. Style sheets, the footer's HTML and the
-- images (data URLs of up to about 1 MB) are long texts. The top
-- navigation's table came with the first schema.
CREATE TABLE IF NOT EXISTS themes (
  id VARCHAR(36) NOT NULL,
  name VARCHAR(64) NOT NULL DEFAULT '',
  css TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP(3) NULL,
  updated_at TIMESTAMP(3) NULL,
  PRIMARY KEY (id)
);
CREATE TABLE IF NOT EXISTS login_pages (
  id VARCHAR(36) NOT NULL,
  version BIGINT NOT NULL DEFAULT 0,
  platform_name VARCHAR(255) NOT NULL DEFAULT '',
  copyright TEXT NOT NULL DEFAULT '',
  tab_name VARCHAR(255) NOT NULL DEFAULT '',
  icon TEXT NOT NULL DEFAULT '',
  favicon TEXT NOT NULL DEFAULT '',
  background TEXT NOT NULL DEFAULT '',
  custom_bg BOOLEAN NOT NULL DEFAULT FALSE,
  is_video BOOLEAN NOT NULL DEFAULT FALSE,
  created_at TIMESTAMP(3) NULL,
  updated_at TIMESTAMP(3) NULL,
  PRIMARY KEY (id)
);
