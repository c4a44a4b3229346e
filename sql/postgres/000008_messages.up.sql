-- In-app messages: one row per message and recipient. A publisher's message
-- uid is stored once per recipient, so a repeated publish stores nothing.

CREATE TABLE IF NOT EXISTS messages (
  id SERIAL NOT NULL,
  type VARCHAR(64) NOT NULL DEFAULT '',
  user_id VARCHAR(64) NOT NULL DEFAULT '',
  message_uid VARCHAR(255) NOT NULL DEFAULT '',
  subject VARCHAR(255) NOT NULL DEFAULT '',
  message TEXT NOT NULL,
  read_at TIMESTAMP(3) NULL,
  created_at TIMESTAMP(3) NULL,
  PRIMARY KEY (id),
  CONSTRAINT uk_messages_user_id_message_uid UNIQUE (user_id, message_uid)
);
CREATE INDEX IF NOT EXISTS idx_messages_user_id_read_at ON messages (user_id, read_at);
