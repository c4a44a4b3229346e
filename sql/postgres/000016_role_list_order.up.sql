-- The role listing reads its page in display order: system roles by type,
-- then custom roles newest first (rows of one instant by name).
CREATE INDEX IF NOT EXISTS idx_roles_type ON roles (type);
CREATE INDEX IF NOT EXISTS idx_roles_created_at_name ON roles (created_at DESC NULLS LAST, name);
