-- One record per audit event: the event's id (the sender's, or one the
-- audit server derives from the event) is unique in each record table, so
-- a batch delivered again stores nothing twice. Rows stored before ids were
-- kept have none (NULL); NULLs never collide in a unique key, so they all
-- stay as they are. Ids are ASCII and compare exactly.
ALTER TABLE `audits`
  ADD COLUMN `event_id` VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NULL,
  ADD UNIQUE KEY `uk_audits_event_id` (`event_id`);

ALTER TABLE `kube_audits`
  ADD COLUMN `event_id` VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NULL,
  ADD UNIQUE KEY `uk_kube_audits_event_id` (`event_id`);
