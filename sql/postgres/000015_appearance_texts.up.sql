-- The names of the login page and the top navigation are texts of any
-- length, as the console's appearance settings give them.
ALTER TABLE login_pages ALTER COLUMN platform_name TYPE TEXT, ALTER COLUMN tab_name TYPE TEXT;
ALTER TABLE top_nav ALTER COLUMN tab_name TYPE TEXT;
