ALTER TABLE `certify_infos`
  MODIFY `real_name` VARCHAR(255) NOT NULL DEFAULT '',
  MODIFY `id_card` VARCHAR(64) NOT NULL DEFAULT '';
ALTER TABLE `certify_orders`
  DROP INDEX `uq_certify_orders_order_id`,
  ADD KEY `idx_certify_orders_order_id` (`order_id`),
  MODIFY `real_name` VARCHAR(255) NOT NULL DEFAULT '',
  MODIFY `id_card` VARCHAR(64) NOT NULL DEFAULT '';
