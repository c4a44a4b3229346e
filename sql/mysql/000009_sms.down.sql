DROP TABLE IF EXISTS `sms_daily_counts`;
DROP TABLE IF EXISTS `sms`;
DROP TABLE IF EXISTS `sms_templates`;
DROP TABLE IF EXISTS `sms_channels`;
