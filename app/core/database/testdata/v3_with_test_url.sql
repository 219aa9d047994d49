-- A version-3 database that already has test_url (the upgrade's ALTER TABLE fails inside).
CREATE TABLE IF NOT EXISTS "profile_entries" ("id" TEXT NOT NULL, "type" TEXT NOT NULL, "active" INTEGER NOT NULL CHECK ("active" IN (0, 1)), "name" TEXT NOT NULL, "url" TEXT NULL, "last_update" TEXT NOT NULL, "update_interval" INTEGER NULL, "upload" INTEGER NULL, "download" INTEGER NULL, "total" INTEGER NULL, "expire" TEXT NULL, "web_page_url" TEXT NULL, "support_url" TEXT NULL, "test_url" TEXT NULL, PRIMARY KEY(id));
CREATE TABLE IF NOT EXISTS "geo_asset_entries" ("id" TEXT NOT NULL, "type" TEXT NOT NULL, "active" INTEGER NOT NULL CHECK ("active" IN (0, 1)), "name" TEXT NOT NULL, "provider_name" TEXT NOT NULL, "version" TEXT NULL, "last_check" TEXT NULL, PRIMARY KEY(id), UNIQUE(name, provider_name));
INSERT INTO profile_entries VALUES ('p1', 'remote', 1, 'Has test', NULL, '2024-05-01T12:00:00.000Z', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'https://test.example');
PRAGMA user_version = 3;
