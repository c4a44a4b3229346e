-- The session limits: one row (a fixed id) holding three independent limits,
-- each with its own switch; an absent (NULL) switch reads as off. The row is
-- created at start when it is missing.
CREATE TABLE IF NOT EXISTS session_limits (
  id VARCHAR(64) NOT NULL,
  user_limit BIGINT NOT NULL DEFAULT 0,
  system_limit BIGINT NOT NULL DEFAULT 0,
  start_limit TIMESTAMP(3) NULL,
  end_limit TIMESTAMP(3) NULL,
  user_limit_enabled BOOLEAN NULL,
  system_limit_enabled BOOLEAN NULL,
  time_limit_enabled BOOLEAN NULL,
  PRIMARY KEY (id)
);
-- Named on/off switches of the platform. The logout policy's row comes with
-- the schema (off); nothing creates or deletes it at run time.
CREATE TABLE IF NOT EXISTS config (
  name VARCHAR(64) NOT NULL,
  enabled BOOLEAN NOT NULL DEFAULT FALSE,
  PRIMARY KEY (name)
);
INSERT INTO config (name, enabled) VALUES ('logout-policy', FALSE) ON CONFLICT (name) DO NOTHING;
