-- The audit log: platform records (audits), Kubernetes records (kube_audits)
-- and the one retention row (auto_clear_audits). Only the audit server writes
-- the record tables, in batches; the API server lists, reports and exports.
-- created_at is the receive time in UTC; lists order and cut by it, reports
-- group by user and by event name within a window of it.

CREATE TABLE IF NOT EXISTS `audits` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `audit_name` VARCHAR(255) NOT NULL DEFAULT '',
  `resource_type` VARCHAR(255) NOT NULL DEFAULT '',
  `resource_name` VARCHAR(1024) NOT NULL DEFAULT '',
  `cluster_name` VARCHAR(255) NOT NULL DEFAULT '',
  `status` INT NOT NULL DEFAULT 0,
  `user` VARCHAR(255) NOT NULL DEFAULT '',
  `client` VARCHAR(1024) NOT NULL DEFAULT '',
  `ip` VARCHAR(255) NOT NULL DEFAULT '',
  `q_product` VARCHAR(255) NOT NULL DEFAULT '',
  `created_at` DATETIME(3) NOT NULL,
  `detail` LONGTEXT NOT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_audits_created_at` (`created_at`),
  KEY `idx_audits_user_created_at` (`user`, `created_at`),
  KEY `idx_audits_q_product_created_at` (`q_product`, `created_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `kube_audits` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `audit_name` VARCHAR(255) NOT NULL DEFAULT '',
  `resource_type` VARCHAR(255) NOT NULL DEFAULT '',
  `resource_name` VARCHAR(1024) NOT NULL DEFAULT '',
  `cluster_name` VARCHAR(255) NOT NULL DEFAULT '',
  `status` INT NOT NULL DEFAULT 0,
  `user` VARCHAR(255) NOT NULL DEFAULT '',
  `client` VARCHAR(1024) NOT NULL DEFAULT '',
  `ip` VARCHAR(255) NOT NULL DEFAULT '',
  `created_at` DATETIME(3) NOT NULL,
  `detail` LONGTEXT NOT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_kube_audits_created_at` (`created_at`),
  KEY `idx_kube_audits_user_created_at` (`user`, `created_at`),
  KEY `idx_kube_audits_cluster_created_at` (`cluster_name`, `created_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Retention in days per record table. The store reads and writes only the
-- row of its fixed id, which the audit server inserts at its first start.
CREATE TABLE IF NOT EXISTS `auto_clear_audits` (
  `id` VARCHAR(64) NOT NULL,
  `kube` BIGINT NOT NULL DEFAULT 30,
  `orvane` BIGINT NOT NULL DEFAULT 365,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
