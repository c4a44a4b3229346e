ALTER TABLE `kube_audits` DROP KEY `uk_kube_audits_event_id`, DROP COLUMN `event_id`;
ALTER TABLE `audits` DROP KEY `uk_audits_event_id`, DROP COLUMN `event_id`;
