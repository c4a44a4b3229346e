DROP TABLE IF EXISTS access_token_infos;
