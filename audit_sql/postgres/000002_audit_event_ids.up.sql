-- One record per audit event: the event's id (the sender's, or one the
-- audit server derives from the event) is unique in each record table, so
-- a batch delivered again stores nothing twice. Rows stored before ids were
-- kept have none (NULL); NULLs never collide in a unique index, so they all
-- stay as they are. Ids are ASCII and compare bytewise ("C"), which keeps
-- the key cheaper to maintain than under the database's collation.
ALTER TABLE audits ADD COLUMN IF NOT EXISTS event_id VARCHAR(64) COLLATE "C" NULL;
CREATE UNIQUE INDEX IF NOT EXISTS uk_audits_event_id ON audits (event_id);

ALTER TABLE kube_audits ADD COLUMN IF NOT EXISTS event_id VARCHAR(64) COLLATE "C" NULL;
CREATE UNIQUE INDEX IF NOT EXISTS uk_kube_audits_event_id ON kube_audits (event_id);
