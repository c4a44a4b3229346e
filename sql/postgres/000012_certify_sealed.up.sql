-- Real names and identity-card numbers are stored sealed (base64 of
-- AES-256-GCM), longer than their plain form; an order number names one order.
ALTER TABLE certify_orders ALTER COLUMN real_name TYPE VARCHAR(512), ALTER COLUMN id_card TYPE VARCHAR(512);
ALTER TABLE certify_infos ALTER COLUMN real_name TYPE VARCHAR(512), ALTER COLUMN id_card TYPE VARCHAR(512);
DROP INDEX IF EXISTS idx_certify_orders_order_id;
CREATE UNIQUE INDEX IF NOT EXISTS uq_certify_orders_order_id ON certify_orders (order_id);
