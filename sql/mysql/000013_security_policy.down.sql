DROP TABLE IF EXISTS `config`;
DROP TABLE IF EXISTS `session_limits`;
