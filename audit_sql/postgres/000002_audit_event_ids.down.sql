DROP INDEX IF EXISTS uk_kube_audits_event_id;
ALTER TABLE kube_audits DROP COLUMN IF EXISTS event_id;
DROP INDEX IF EXISTS uk_audits_event_id;
ALTER TABLE audits DROP COLUMN IF EXISTS event_id;
