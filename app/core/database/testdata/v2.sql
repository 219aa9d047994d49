-- A database written at schema version 2: profile_entries with type, no geo assets.
CREATE TABLE IF NOT EXISTS "profile_entries" ("id" TEXT NOT NULL, "type" TEXT NOT NULL, "active" INTEGER NOT NULL CHECK ("active" IN (0, 1)), "name" TEXT NOT NULL, "url" TEXT NULL, "last_update" TEXT NOT NULL, "update_interval" INTEGER NULL, "upload" INTEGER NULL, "download" INTEGER NULL, "total" INTEGER NULL, "expire" TEXT NULL, "web_page_url" TEXT NULL, "support_url" TEXT NULL, PRIMARY KEY(id));
INSERT INTO profile_entries VALUES ('p1', 'local', 1, 'Local one', NULL, '2024-05-01T12:00:00.000Z', NULL, NULL, NULL, NULL, NULL, NULL, NULL);
PRAGMA user_version = 2;
