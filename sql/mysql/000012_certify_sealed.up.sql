-- Real names and identity-card numbers are stored sealed (base64 of
-- AES-256-GCM), longer than their plain form; an order number names one order.
ALTER TABLE `certify_orders`
  MODIFY `real_name` VARCHAR(512) NOT NULL DEFAULT '',
  MODIFY `id_card` VARCHAR(512) NOT NULL DEFAULT '',
  DROP INDEX `idx_certify_orders_order_id`,
  ADD UNIQUE KEY `uq_certify_orders_order_id` (`order_id`);
ALTER TABLE `certify_infos`
  MODIFY `real_name` VARCHAR(512) NOT NULL DEFAULT '',
  MODIFY `id_card` VARCHAR(512) NOT NULL DEFAULT '';
