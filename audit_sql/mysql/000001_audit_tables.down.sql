DROP TABLE IF EXISTS `auto_clear_audits`;
DROP TABLE IF EXISTS `kube_audits`;
DROP TABLE IF EXISTS `audits`;
