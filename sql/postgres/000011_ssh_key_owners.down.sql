DROP TABLE IF EXISTS ssh_key_owners;
