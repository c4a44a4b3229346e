-- The names of the login page and the top navigation are texts of any
-- length, as the console's appearance settings give them.
ALTER TABLE `login_pages` MODIFY `platform_name` TEXT NOT NULL, MODIFY `tab_name` TEXT NOT NULL;
ALTER TABLE `top_nav` MODIFY `tab_name` TEXT NOT NULL;
