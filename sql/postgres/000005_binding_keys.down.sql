DROP INDEX IF EXISTS uk_members_roles_folders_binding;
DROP INDEX IF EXISTS uk_members_roles_binding;
