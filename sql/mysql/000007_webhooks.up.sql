-- Webhook subscriptions of client applications and their delivery records.
-- Records keep the webhook's id but no key to it: deleting a webhook leaves
-- its records in place until they are pruned.
CREATE TABLE IF NOT EXISTS `webhooks` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(255) NOT NULL DEFAULT '',
  `client_id` VARCHAR(255) NOT NULL DEFAULT '',
  `resource_type` VARCHAR(32) NOT NULL DEFAULT '',
  `action` VARCHAR(32) NOT NULL DEFAULT '',
  `url` TEXT NOT NULL,
  `method` VARCHAR(16) NOT NULL DEFAULT '',
  `headers` TEXT NOT NULL,
  `request_parameter` TEXT NOT NULL,
  `created_at` DATETIME(3) NULL,
  `updated_at` DATETIME(3) NULL,
  PRIMARY KEY (`id`),
  KEY `idx_webhooks_client_id` (`client_id`),
  KEY `idx_webhooks_action_resource_type` (`action`, `resource_type`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `webhook_records` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `client_id` VARCHAR(255) NOT NULL DEFAULT '',
  `webhook_id` BIGINT NOT NULL DEFAULT 0,
  `webhook_name` VARCHAR(255) NOT NULL DEFAULT '',
  `resource_type` VARCHAR(32) NOT NULL DEFAULT '',
  `action` VARCHAR(32) NOT NULL DEFAULT '',
  `url` TEXT NOT NULL,
  `method` VARCHAR(16) NOT NULL DEFAULT '',
  `event_data` MEDIUMTEXT NOT NULL,
  `event_time` DATETIME(3) NULL,
  `status_code` BIGINT NOT NULL DEFAULT 0,
  `requested_at` DATETIME(3) NULL,
  `request` MEDIUMTEXT NOT NULL,
  `responded_at` DATETIME(3) NULL,
  `response` MEDIUMTEXT NOT NULL,
  `err_message` TEXT NOT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_webhook_records_client_id` (`client_id`),
  KEY `idx_webhook_records_requested_at` (`requested_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
