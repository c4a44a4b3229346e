-- Webhook subscriptions of client applications and their delivery records.
-- Records keep the webhook's id but no key to it: deleting a webhook leaves
-- its records in place until they are pruned.
CREATE TABLE IF NOT EXISTS webhooks (
  id BIGSERIAL NOT NULL,
  name VARCHAR(255) NOT NULL DEFAULT '',
  client_id VARCHAR(255) NOT NULL DEFAULT '',
  resource_type VARCHAR(32) NOT NULL DEFAULT '',
  action VARCHAR(32) NOT NULL DEFAULT '',
  url TEXT NOT NULL,
  method VARCHAR(16) NOT NULL DEFAULT '',
  headers TEXT NOT NULL,
  request_parameter TEXT NOT NULL,
  created_at TIMESTAMP(3) NULL,
  updated_at TIMESTAMP(3) NULL,
  PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_webhooks_client_id ON webhooks (client_id);
CREATE INDEX IF NOT EXISTS idx_webhooks_action_resource_type ON webhooks (action, resource_type);

CREATE TABLE IF NOT EXISTS webhook_records (
  id BIGSERIAL NOT NULL,
  client_id VARCHAR(255) NOT NULL DEFAULT '',
  webhook_id BIGINT NOT NULL DEFAULT 0,
  webhook_name VARCHAR(255) NOT NULL DEFAULT '',
  resource_type VARCHAR(32) NOT NULL DEFAULT '',
  action VARCHAR(32) NOT NULL DEFAULT '',
  url TEXT NOT NULL,
  method VARCHAR(16) NOT NULL DEFAULT '',
  event_data TEXT NOT NULL,
  event_time TIMESTAMP(3) NULL,
  status_code BIGINT NOT NULL DEFAULT 0,
  requested_at TIMESTAMP(3) NULL,
  request TEXT NOT NULL,
  responded_at TIMESTAMP(3) NULL,
  response TEXT NOT NULL,
  err_message TEXT NOT NULL,
  PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_webhook_records_client_id ON webhook_records (client_id);
CREATE INDEX IF NOT EXISTS idx_webhook_records_requested_at ON webhook_records (requested_at);
