-- Account and group ids already compare exactly on PostgreSQL (text
-- equality); the other dialect's columns are made to compare the same way.
SELECT 1;
