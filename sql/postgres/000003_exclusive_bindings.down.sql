DROP INDEX IF EXISTS uk_workspaces_resources_exclusive;
