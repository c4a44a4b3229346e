UPDATE `top_nav` SET `tab_name` = LEFT(`tab_name`, 255);
UPDATE `login_pages` SET `platform_name` = LEFT(`platform_name`, 255), `tab_name` = LEFT(`tab_name`, 255);
ALTER TABLE `top_nav` MODIFY `tab_name` VARCHAR(255) NOT NULL DEFAULT '';
ALTER TABLE `login_pages` MODIFY `platform_name` VARCHAR(255) NOT NULL DEFAULT '',
  MODIFY `tab_name` VARCHAR(255) NOT NULL DEFAULT '';
