DROP INDEX IF EXISTS uq_certify_orders_order_id;
CREATE INDEX IF NOT EXISTS idx_certify_orders_order_id ON certify_orders (order_id);
ALTER TABLE certify_infos ALTER COLUMN real_name TYPE VARCHAR(255), ALTER COLUMN id_card TYPE VARCHAR(64);
ALTER TABLE certify_orders ALTER COLUMN real_name TYPE VARCHAR(255), ALTER COLUMN id_card TYPE VARCHAR(64);
