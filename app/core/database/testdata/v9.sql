-- A database written by a newer build (schema version 9).
CREATE TABLE "profile_entries" ("id" TEXT NOT NULL, "future_column" TEXT NULL, PRIMARY KEY(id));
INSERT INTO profile_entries VALUES ('p1', 'kept');
PRAGMA user_version = 9;
