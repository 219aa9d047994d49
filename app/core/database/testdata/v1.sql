-- A database written at schema version 1: profile_entries without type, two profiles.
CREATE TABLE IF NOT EXISTS "profile_entries" ("id" TEXT NOT NULL, "active" INTEGER NOT NULL CHECK ("active" IN (0, 1)), "name" TEXT NOT NULL, "url" TEXT NULL, "last_update" TEXT NOT NULL, "update_interval" INTEGER NULL, "upload" INTEGER NULL, "download" INTEGER NULL, "total" INTEGER NULL, "expire" TEXT NULL, "web_page_url" TEXT NULL, "support_url" TEXT NULL, PRIMARY KEY(id));
CREATE INDEX IF NOT EXISTS "profile_entries_name" ON "profile_entries" ("name");
INSERT INTO profile_entries VALUES ('p1', 1, 'First', 'https://sub.example/a', '2024-05-01T12:00:00.000Z', 3600, 10, 20, 100, NULL, NULL, NULL);
INSERT INTO profile_entries VALUES ('p2', 0, 'Second', NULL, '2024-05-01T20:00:00.000 +08:00', NULL, NULL, NULL, NULL, '2025-01-01T00:00:00.000Z', 'https://web.example', 'https://support.example');
PRAGMA user_version = 1;
