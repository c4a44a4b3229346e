-- An exclusive binding (a cluster, a cluster namespace, a mesh or a mesh
-- namespace bound to one workspace alone) may exist once over all
-- workspaces. Racing binds could store it twice; the oldest binding is the
-- one that stays.
DELETE w FROM `workspaces_resources` w
JOIN `workspaces_resources` k
  ON k.`resource_name` = w.`resource_name`
 AND k.`resource_type` = w.`resource_type`
 AND k.`resource_scope` = w.`resource_scope`
 AND k.`id` < w.`id`
WHERE w.`resource_type` IN ('cluster', 'cluster-namespace', 'mesh', 'mesh-namespace');

-- The engine has no partial index: the key takes a column that is 1 for an
-- exclusive type and NULL otherwise, and NULLs never collide in a unique key.
ALTER TABLE `workspaces_resources`
  ADD COLUMN `exclusive_binding` TINYINT AS (
    CASE WHEN `resource_type` IN ('cluster', 'cluster-namespace', 'mesh', 'mesh-namespace') THEN 1 ELSE NULL END
  ) STORED,
  ADD UNIQUE KEY `uk_workspaces_resources_exclusive` (`resource_name`, `resource_type`, `resource_scope`, `exclusive_binding`);
