-- SMS: the channels that carry each kind of message, the provider's template
-- codes per channel, one row per send attempt, and the daily send counters
-- behind the verification-code limits.
CREATE TABLE IF NOT EXISTS sms_channels (
  id BIGSERIAL NOT NULL,
  name VARCHAR(64) NOT NULL DEFAULT '',
  verification SMALLINT NOT NULL DEFAULT 0,
  verification_priority INT NOT NULL DEFAULT 0,
  notification SMALLINT NOT NULL DEFAULT 0,
  notification_priority INT NOT NULL DEFAULT 0,
  marketing SMALLINT NOT NULL DEFAULT 0,
  marketing_priority INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
);

CREATE TABLE IF NOT EXISTS sms_templates (
  id BIGSERIAL NOT NULL,
  template VARCHAR(128) NOT NULL DEFAULT '',
  channel VARCHAR(64) NOT NULL DEFAULT '',
  channel_template VARCHAR(128) NOT NULL DEFAULT '',
  enable SMALLINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_sms_templates_channel_template ON sms_templates (channel, template);

-- verification_code holds a salted hash of the code, never the code itself.
CREATE TABLE IF NOT EXISTS sms (
  id BIGSERIAL NOT NULL,
  user_id VARCHAR(64) NOT NULL DEFAULT '',
  phone VARCHAR(128) NOT NULL DEFAULT '',
  country_code VARCHAR(64) NOT NULL DEFAULT '',
  type VARCHAR(32) NOT NULL DEFAULT '',
  scene VARCHAR(32) NOT NULL DEFAULT '',
  channel VARCHAR(64) NOT NULL DEFAULT '',
  verification_code VARCHAR(255) NOT NULL DEFAULT '',
  verified SMALLINT NOT NULL DEFAULT 0,
  verify_at TIMESTAMP(3) NULL,
  expire_at TIMESTAMP(3) NULL,
  failed_attempts INT NOT NULL DEFAULT 0,
  template VARCHAR(128) NOT NULL DEFAULT '',
  content TEXT NOT NULL,
  status VARCHAR(16) NOT NULL DEFAULT '',
  failed_reason TEXT NOT NULL,
  created_at TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_sms_verification ON sms (user_id, type, phone, scene, created_at);

-- One row per counted key ("user:<id>" or "phone:<number>") and local day
-- (YYYY-MM-DD): the verification codes sent to it that day.
CREATE TABLE IF NOT EXISTS sms_daily_counts (
  counter_key VARCHAR(191) NOT NULL,
  day CHAR(10) NOT NULL,
  sent INT NOT NULL DEFAULT 0,
  PRIMARY KEY (counter_key, day)
);

-- Installations without a provider: the log-only channel carries every kind
-- until an operator adds a channel of higher priority.
INSERT INTO sms_channels (name, verification, verification_priority, notification, notification_priority, marketing, marketing_priority)
SELECT 'dummy', 1, 0, 1, 0, 1, 0
WHERE NOT EXISTS (SELECT 1 FROM sms_channels WHERE name = 'dummy');
