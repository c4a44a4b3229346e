-- Personal access tokens: one record per issued token (never the token text).
-- A user's token names are unique.
CREATE TABLE IF NOT EXISTS access_token_infos (
  id CHAR(36) NOT NULL,
  name VARCHAR(255) NOT NULL DEFAULT '',
  user_id VARCHAR(64) NOT NULL DEFAULT '',
  enabled BOOLEAN NOT NULL DEFAULT FALSE,
  created_at TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  updated_at TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  expired_at TIMESTAMP(3) NULL,
  PRIMARY KEY (id),
  CONSTRAINT uk_access_token_infos_user_name UNIQUE (user_id, name)
);
