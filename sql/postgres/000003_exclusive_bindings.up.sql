-- An exclusive binding (a cluster, a cluster namespace, a mesh or a mesh
-- namespace bound to one workspace alone) may exist once over all
-- workspaces. Racing binds could store it twice; the oldest binding is the
-- one that stays.
DELETE FROM workspaces_resources w
USING workspaces_resources k
WHERE w.resource_type IN ('cluster', 'cluster-namespace', 'mesh', 'mesh-namespace')
  AND k.resource_name = w.resource_name
  AND k.resource_type = w.resource_type
  AND k.resource_scope = w.resource_scope
  AND k.id < w.id;

CREATE UNIQUE INDEX IF NOT EXISTS uk_workspaces_resources_exclusive
  ON workspaces_resources (resource_name, resource_type, resource_scope)
  WHERE resource_type IN ('cluster', 'cluster-namespace', 'mesh', 'mesh-namespace');
