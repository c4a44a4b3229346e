DROP INDEX IF EXISTS idx_roles_created_at_name;
DROP INDEX IF EXISTS idx_roles_type;
