-- The audit log: platform records (audits), Kubernetes records (kube_audits)
-- and the one retention row (auto_clear_audits). Only the audit server writes
-- the record tables, in batches; the API server lists, reports and exports.
-- created_at is the receive time in UTC; lists order and cut by it, reports
-- group by user and by event name within a window of it. "user" is a
-- reserved word here and is always written quoted.

CREATE TABLE IF NOT EXISTS audits (
  id BIGSERIAL NOT NULL,
  audit_name VARCHAR(255) NOT NULL DEFAULT '',
  resource_type VARCHAR(255) NOT NULL DEFAULT '',
  resource_name VARCHAR(1024) NOT NULL DEFAULT '',
  cluster_name VARCHAR(255) NOT NULL DEFAULT '',
  status INTEGER NOT NULL DEFAULT 0,
  "user" VARCHAR(255) NOT NULL DEFAULT '',
  client VARCHAR(1024) NOT NULL DEFAULT '',
  ip VARCHAR(255) NOT NULL DEFAULT '',
  q_product VARCHAR(255) NOT NULL DEFAULT '',
  created_at TIMESTAMP(3) NOT NULL,
  detail TEXT NOT NULL,
  PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_audits_created_at ON audits (created_at);
CREATE INDEX IF NOT EXISTS idx_audits_user_created_at ON audits ("user", created_at);
CREATE INDEX IF NOT EXISTS idx_audits_q_product_created_at ON audits (q_product, created_at);

CREATE TABLE IF NOT EXISTS kube_audits (
  id BIGSERIAL NOT NULL,
  audit_name VARCHAR(255) NOT NULL DEFAULT '',
  resource_type VARCHAR(255) NOT NULL DEFAULT '',
  resource_name VARCHAR(1024) NOT NULL DEFAULT '',
  cluster_name VARCHAR(255) NOT NULL DEFAULT '',
  status INTEGER NOT NULL DEFAULT 0,
  "user" VARCHAR(255) NOT NULL DEFAULT '',
  client VARCHAR(1024) NOT NULL DEFAULT '',
  ip VARCHAR(255) NOT NULL DEFAULT '',
  created_at TIMESTAMP(3) NOT NULL,
  detail TEXT NOT NULL,
  PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_kube_audits_created_at ON kube_audits (created_at);
CREATE INDEX IF NOT EXISTS idx_kube_audits_user_created_at ON kube_audits ("user", created_at);
CREATE INDEX IF NOT EXISTS idx_kube_audits_cluster_created_at ON kube_audits (cluster_name, created_at);

-- Retention in days per record table. The store reads and writes only the
-- row of its fixed id, which the audit server inserts at its first start.
CREATE TABLE IF NOT EXISTS auto_clear_audits (
  id VARCHAR(64) NOT NULL,
  kube BIGINT NOT NULL DEFAULT 30,
  orvane BIGINT NOT NULL DEFAULT 365,
  PRIMARY KEY (id)
);
