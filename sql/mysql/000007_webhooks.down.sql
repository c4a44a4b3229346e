DROP TABLE IF EXISTS `webhook_records`;
DROP TABLE IF EXISTS `webhooks`;
