-- The twelve system roles (type "internal"). A row that already exists under
-- one of these names is left as it is: installations may have tuned them.
INSERT INTO `roles` (name, alias, description, type, auth_scope, qproduct, permissions, created_at, updated_at) VALUES
  ('Admin', 'Admin', '{"en-US":"Every permission of the platform","zh-CN":"平台的全部权限"}', 'internal', 'platform', 'orvane', '["*.*.*"]', CURRENT_TIMESTAMP(3), CURRENT_TIMESTAMP(3)),
  ('Lodmir Owner', 'Lodmir Owner', '{"en-US":"Every permission of the container-management module","zh-CN":"容器管理模块的全部权限"}', 'internal', 'platform', 'lodmir', '["lodmir.*.*"]', CURRENT_TIMESTAMP(3), CURRENT_TIMESTAMP(3)),
  ('Workspace and Folder Owner', 'Workspace and Folder Owner', '{"en-US":"Every permission on folders and workspaces","zh-CN":"文件夹与工作空间的全部权限"}', 'internal', 'platform', 'orvane', '["orvane.folder.*","orvane.workspace.*"]', CURRENT_TIMESTAMP(3), CURRENT_TIMESTAMP(3)),
  ('IAM Owner', 'IAM Owner', '{"en-US":"Every permission on users, groups, roles, identity providers, security policy and SMTP","zh-CN":"用户、用户组、角色、身份提供商、安全策略与邮件服务器的全部权限"}', 'internal', 'platform', 'orvane', '["orvane.user.*","orvane.group.*","orvane.role.*","orvane.idp.*","orvane.securitypolicy.*","orvane.smtp.*"]', CURRENT_TIMESTAMP(3), CURRENT_TIMESTAMP(3)),
  ('Audit Owner', 'Audit Owner', '{"en-US":"Every permission on the audit log","zh-CN":"审计日志的全部权限"}', 'internal', 'platform', 'orvane', '["orvane.audit.*"]', CURRENT_TIMESTAMP(3), CURRENT_TIMESTAMP(3)),
  ('Workspace Admin', 'Workspace Admin', '{"en-US":"Every permission in the workspace","zh-CN":"工作空间内的全部权限"}', 'internal', 'workspace', 'orvane', '["*.*.*"]', CURRENT_TIMESTAMP(3), CURRENT_TIMESTAMP(3)),
  ('Workspace Editor', 'Workspace Editor', '{"en-US":"Every permission in the workspace but delete and authorize","zh-CN":"工作空间内除删除与授权外的权限"}', 'internal', 'workspace', 'orvane', '["*.*.get","*.*.create","*.*.update","*.*.edit","orvane.workspace.resourcebinding","orvane.workspace.updateresourcequota"]', CURRENT_TIMESTAMP(3), CURRENT_TIMESTAMP(3)),
  ('Workspace Viewer', 'Workspace Viewer', '{"en-US":"Read access in the workspace","zh-CN":"工作空间内的只读权限"}', 'internal', 'workspace', 'orvane', '["*.*.get"]', CURRENT_TIMESTAMP(3), CURRENT_TIMESTAMP(3)),
  ('Folder Admin', 'Folder Admin', '{"en-US":"Every permission in the folder and below it","zh-CN":"文件夹及其下级的全部权限"}', 'internal', 'folder', 'orvane', '["*.*.*"]', CURRENT_TIMESTAMP(3), CURRENT_TIMESTAMP(3)),
  ('Folder Editor', 'Folder Editor', '{"en-US":"Every permission in the folder and below it but delete and authorize","zh-CN":"文件夹及其下级除删除与授权外的权限"}', 'internal', 'folder', 'orvane', '["*.*.get","*.*.create","*.*.update","*.*.edit","orvane.folder.createworkspace","orvane.workspace.resourcebinding","orvane.workspace.updateresourcequota"]', CURRENT_TIMESTAMP(3), CURRENT_TIMESTAMP(3)),
  ('Folder Viewer', 'Folder Viewer', '{"en-US":"Read access in the folder and below it","zh-CN":"文件夹及其下级的只读权限"}', 'internal', 'folder', 'orvane', '["*.*.get"]', CURRENT_TIMESTAMP(3), CURRENT_TIMESTAMP(3)),
  ('Tamsu Owner', 'Tamsu Owner', '{"en-US":"Every permission of the Tamsu module","zh-CN":"Tamsu 模块的全部权限"}', 'internal', 'platform', 'tamsu', '["tamsu.*.*"]', CURRENT_TIMESTAMP(3), CURRENT_TIMESTAMP(3))
-- a no-op for a name that exists (unlike INSERT IGNORE, other errors still fail)
ON DUPLICATE KEY UPDATE name = name;
