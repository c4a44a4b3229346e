-- Base schema: the start-up lock and the tenancy, role, member and user
-- tables. Times are UTC date-times with milliseconds.

CREATE TABLE IF NOT EXISTS distributed_lock (
  id BIGSERIAL NOT NULL,
  lock_name VARCHAR(128) NOT NULL,
  locked_by VARCHAR(128) NOT NULL DEFAULT '',
  created_at TIMESTAMP(3) NULL,
  PRIMARY KEY (id),
  CONSTRAINT uk_distributed_lock_lock_name UNIQUE (lock_name)
);

CREATE TABLE IF NOT EXISTS folders (
  id BIGSERIAL NOT NULL,
  name VARCHAR(255) NOT NULL DEFAULT '',
  is_workspace INT NOT NULL DEFAULT 0,
  alias VARCHAR(255) NOT NULL DEFAULT '',
  created_at TIMESTAMP(3) NULL,
  updated_at TIMESTAMP(3) NULL,
  PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_folders_name ON folders (name);

CREATE TABLE IF NOT EXISTS folder_tree (
  ancestor_id BIGINT NOT NULL,
  descendant_id BIGINT NOT NULL,
  distance INT NOT NULL DEFAULT 0,
  PRIMARY KEY (ancestor_id, descendant_id)
);
CREATE INDEX IF NOT EXISTS idx_folder_tree_descendant_id ON folder_tree (descendant_id);

CREATE TABLE IF NOT EXISTS members_roles_folders (
  id BIGSERIAL NOT NULL,
  member_id VARCHAR(64) NOT NULL DEFAULT '',
  member_name VARCHAR(255) NOT NULL DEFAULT '',
  member_type VARCHAR(32) NOT NULL DEFAULT '',
  role_name VARCHAR(128) NOT NULL DEFAULT '',
  folder_id BIGINT NOT NULL DEFAULT 0,
  created_at TIMESTAMP(3) NULL,
  updated_at TIMESTAMP(3) NULL,
  PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_members_roles_folders_folder_id ON members_roles_folders (folder_id);
CREATE INDEX IF NOT EXISTS idx_members_roles_folders_member ON members_roles_folders (member_id, member_type);

CREATE TABLE IF NOT EXISTS members_roles (
  id BIGSERIAL NOT NULL,
  member_id VARCHAR(64) NOT NULL DEFAULT '',
  member_name VARCHAR(255) NOT NULL DEFAULT '',
  member_type VARCHAR(32) NOT NULL DEFAULT '',
  role_name VARCHAR(128) NOT NULL DEFAULT '',
  created_at TIMESTAMP(3) NULL,
  updated_at TIMESTAMP(3) NULL,
  PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_members_roles_member ON members_roles (member_id, member_type);
CREATE INDEX IF NOT EXISTS idx_members_roles_role_name ON members_roles (role_name);

CREATE TABLE IF NOT EXISTS roles (
  name VARCHAR(128) NOT NULL,
  alias VARCHAR(255) NOT NULL DEFAULT '',
  description TEXT NULL,
  type VARCHAR(32) NOT NULL DEFAULT '',
  auth_scope VARCHAR(32) NOT NULL DEFAULT '',
  qproduct VARCHAR(128) NOT NULL DEFAULT '',
  permissions TEXT NULL,
  created_at TIMESTAMP(3) NULL,
  updated_at TIMESTAMP(3) NULL,
  PRIMARY KEY (name)
);

CREATE TABLE IF NOT EXISTS ssh_key_config (
  id BIGSERIAL NOT NULL,
  user_id VARCHAR(64) NOT NULL DEFAULT '',
  ssh_key_name VARCHAR(255) NOT NULL DEFAULT '',
  public_key_base64 TEXT NULL,
  enabled BOOLEAN NOT NULL DEFAULT FALSE,
  expired_at TIMESTAMP(3) NULL,
  created_at TIMESTAMP(3) NULL,
  updated_at TIMESTAMP(3) NULL,
  PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_ssh_key_config_user_id ON ssh_key_config (user_id);

-- Icons and favicons are stored inline (data URLs): long texts.
CREATE TABLE IF NOT EXISTS top_nav (
  id VARCHAR(64) NOT NULL,
  icon TEXT NULL,
  favicon TEXT NULL,
  tab_name VARCHAR(255) NOT NULL DEFAULT '',
  created_at TIMESTAMP(3) NULL,
  updated_at TIMESTAMP(3) NULL,
  PRIMARY KEY (id)
);

CREATE TABLE IF NOT EXISTS user_infos (
  id VARCHAR(64) NOT NULL,
  locale VARCHAR(32) NOT NULL DEFAULT '',
  created_at TIMESTAMP(3) NULL,
  updated_at TIMESTAMP(3) NULL,
  PRIMARY KEY (id)
);

CREATE TABLE IF NOT EXISTS workspaces_resources (
  id BIGSERIAL NOT NULL,
  resource_name VARCHAR(255) NOT NULL DEFAULT '',
  workspace_id BIGINT NOT NULL DEFAULT 0,
  resource_type VARCHAR(64) NOT NULL DEFAULT '',
  qproduct VARCHAR(128) NOT NULL DEFAULT '',
  resource_scope VARCHAR(255) NOT NULL DEFAULT '',
  quota_hard TEXT NULL,
  created_at TIMESTAMP(3) NULL,
  updated_at TIMESTAMP(3) NULL,
  PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_workspaces_resources_workspace_id ON workspaces_resources (workspace_id);
CREATE INDEX IF NOT EXISTS idx_workspaces_resources_resource ON workspaces_resources (resource_type, resource_name);

CREATE TABLE IF NOT EXISTS certify_orders (
  id BIGSERIAL NOT NULL,
  user_id VARCHAR(64) NOT NULL DEFAULT '',
  real_name VARCHAR(255) NOT NULL DEFAULT '',
  id_card VARCHAR(64) NOT NULL DEFAULT '',
  order_id VARCHAR(128) NOT NULL DEFAULT '',
  channel VARCHAR(64) NOT NULL DEFAULT '',
  certify_id VARCHAR(128) NOT NULL DEFAULT '',
  created_at TIMESTAMP(3) NULL,
  updated_at TIMESTAMP(3) NULL,
  finished_at TIMESTAMP(3) NULL,
  PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_certify_orders_user_id ON certify_orders (user_id);
CREATE INDEX IF NOT EXISTS idx_certify_orders_order_id ON certify_orders (order_id);

CREATE TABLE IF NOT EXISTS certify_infos (
  user_id VARCHAR(64) NOT NULL,
  real_name VARCHAR(255) NOT NULL DEFAULT '',
  id_card VARCHAR(64) NOT NULL DEFAULT '',
  subject VARCHAR(32) NOT NULL DEFAULT '',
  created_at TIMESTAMP(3) NULL,
  updated_at TIMESTAMP(3) NULL,
  PRIMARY KEY (user_id)
);
