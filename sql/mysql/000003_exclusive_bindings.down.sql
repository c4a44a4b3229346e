ALTER TABLE `workspaces_resources`
  DROP KEY `uk_workspaces_resources_exclusive`,
  DROP COLUMN `exclusive_binding`;
