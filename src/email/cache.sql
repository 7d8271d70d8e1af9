-- The statements of the mail cache, compiled into the program. Each statement follows its
-- "-- statement: <name>" line and runs up to the next line that begins with "--"; the newline
-- before that line is not part of it. Continuation lines keep the indentation the texts have
-- always had.
-- statement: schema_batch

CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  address TEXT NOT NULL,
  interval_secs INTEGER NOT NULL,
  last_sync_at INTEGER,
  status TEXT NOT NULL,
  sync_since TEXT
);
CREATE TABLE IF NOT EXISTS account_folders (
  account_id TEXT NOT NULL,
  folder_id TEXT NOT NULL,
  PRIMARY KEY (account_id, folder_id)
);
CREATE TABLE IF NOT EXISTS folders (
  account_id TEXT NOT NULL,
  path TEXT NOT NULL,
  uid_validity INTEGER,
  highest_uid INTEGER NOT NULL DEFAULT 0,
  backfill_uid INTEGER,
  delta_cursor TEXT,
  PRIMARY KEY (account_id, path)
);
CREATE TABLE IF NOT EXISTS messages (
  account_id TEXT NOT NULL,
  provider_message_id TEXT NOT NULL,
  folder TEXT NOT NULL,
  message_id TEXT,
  sender TEXT NOT NULL,
  recipients TEXT NOT NULL,
  sent_at TEXT,
  subject TEXT NOT NULL,
  body_text TEXT NOT NULL,
  body_html TEXT,
  raw BLOB NOT NULL,
  in_reply_to TEXT,
  references_header TEXT,
  vanished INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account_id, provider_message_id)
);
CREATE TABLE IF NOT EXISTS attachments (
  account_id TEXT NOT NULL,
  provider_message_id TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  filename TEXT NOT NULL,
  mime_type TEXT NOT NULL,
  disposition TEXT,
  content_id TEXT,
  sha256 TEXT NOT NULL,
  bytes BLOB NOT NULL,
  PRIMARY KEY (account_id, provider_message_id, ordinal)
);
CREATE TABLE IF NOT EXISTS classifications (
  account_id TEXT NOT NULL,
  content_key TEXT NOT NULL,
  snapshot_key TEXT NOT NULL,
  result_json TEXT NOT NULL,
  PRIMARY KEY (account_id, content_key)
);
CREATE TABLE IF NOT EXISTS ingested (
  account_id TEXT NOT NULL,
  provider_message_id TEXT NOT NULL,
  PRIMARY KEY (account_id, provider_message_id)
);
CREATE TABLE IF NOT EXISTS suggestions (
  account_id TEXT NOT NULL,
  provider_message_id TEXT NOT NULL,
  case_id TEXT NOT NULL,
  reason TEXT NOT NULL,
  PRIMARY KEY (account_id, provider_message_id, case_id)
);
CREATE TABLE IF NOT EXISTS classified (
  account_id TEXT NOT NULL,
  provider_message_id TEXT NOT NULL,
  PRIMARY KEY (account_id, provider_message_id)
);

-- The key under which a vanished row's Message-ID is looked up: the text without the Unicode
-- white space and angle brackets at its ends (the sync rules make the same key of a new
-- message's Message-ID). Computed, never stored: every row has it, however it was written, and
-- nothing need fill it in older files. An index on the expression itself would do as well but
-- for one thing: the library then refuses every write through its blob interface into the
-- table, which large raw sources take.
-- statement: identity_key_type
TEXT GENERATED ALWAYS AS (trim(message_id, char(9, 10, 11, 12, 13, 32, 60, 62, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288))) VIRTUAL
-- The list statements filter on the mailbox and the mark and order by date and key: the first
-- index serves them without sorting or reading the table (it covers the folder filter and the
-- count). A run reads one folder's visible messages (the second index). For each message it
-- stores it reads the vanished rows whose Message-ID may be the new message's (the third,
-- small: it holds the vanished rows only, under their identity_key, compared by ASCII case, in
-- the order of their keys), not every vanished row of the mailbox. The pruning at the end of a
-- run finds the rows vanished long ago by the fourth, reading only those, not every vanished
-- row and its table row. Files made before the third index had one of every vanished identity
-- instead, which nothing reads any more.
-- statement: message_index_sql
CREATE INDEX IF NOT EXISTS messages_by_date ON messages (account_id, vanished, sent_at DESC, provider_message_id DESC, folder);
CREATE INDEX IF NOT EXISTS messages_by_folder ON messages (account_id, folder, vanished, provider_message_id, sent_at);
CREATE INDEX IF NOT EXISTS vanished_by_key ON messages (account_id, identity_key COLLATE NOCASE, provider_message_id) WHERE vanished = 1;
CREATE INDEX IF NOT EXISTS vanished_by_time ON messages (account_id, vanished_at, provider_message_id) WHERE vanished = 1;
DROP INDEX IF EXISTS vanished_identities;
-- statement: insert_account_sql
INSERT INTO accounts (id, provider, address, interval_secs, status, sync_since) VALUES (?1, ?2, ?3, 300, 'ok', ?4)
-- statement: update_mailbox_sql
UPDATE accounts SET address = ?1, sync_since = ?2 WHERE id = ?3
-- statement: set_interval_sql
UPDATE accounts SET interval_secs = ?1 WHERE id = ?2
-- statement: set_status_touch_sql
UPDATE accounts SET status = ?1, last_sync_at = ?2 WHERE id = ?3
-- statement: set_status_sql
UPDATE accounts SET status = ?1 WHERE id = ?2
-- statement: list_accounts_sql
SELECT id, provider, address, interval_secs, last_sync_at, status, sync_since FROM accounts ORDER BY address
-- statement: delete_account_sql_0
DELETE FROM ingested WHERE account_id = ?1
-- statement: delete_account_sql_1
DELETE FROM suggestions WHERE account_id = ?1
-- statement: delete_account_sql_2
DELETE FROM classified WHERE account_id = ?1
-- statement: delete_account_sql_3
DELETE FROM classifications WHERE account_id = ?1
-- statement: delete_account_sql_4
DELETE FROM attachments WHERE account_id = ?1
-- statement: delete_account_sql_5
DELETE FROM messages WHERE account_id = ?1
-- statement: delete_account_sql_6
DELETE FROM folders WHERE account_id = ?1
-- statement: delete_account_sql_7
DELETE FROM account_folders WHERE account_id = ?1
-- statement: delete_account_sql_8
DELETE FROM accounts WHERE id = ?1
-- statement: list_account_folders_sql
SELECT folder_id FROM account_folders WHERE account_id = ?1 ORDER BY folder_id
-- statement: delete_account_folders_sql
DELETE FROM account_folders WHERE account_id = ?1
-- statement: insert_account_folder_sql
INSERT INTO account_folders (account_id, folder_id) VALUES (?1, ?2)
-- statement: folder_state_sql
SELECT uid_validity, highest_uid, backfill_uid, delta_cursor FROM folders WHERE account_id = ?1 AND path = ?2
-- statement: save_folder_state_sql
INSERT INTO folders (account_id, path, uid_validity, highest_uid, backfill_uid, delta_cursor)
             VALUES (?1, ?2, ?3, ?4, ?5, ?6)
             ON CONFLICT(account_id, path) DO UPDATE SET
               uid_validity = excluded.uid_validity,
               highest_uid = excluded.highest_uid,
               backfill_uid = excluded.backfill_uid,
               delta_cursor = excluded.delta_cursor
-- statement: clear_folder_cursors_sql
DELETE FROM folders WHERE account_id = ?1
-- statement: message_count_sql
SELECT COUNT(*) FROM messages WHERE account_id = ?1 AND vanished = 0 AND (?2 IS NULL OR folder = ?2)
-- statement: message_page_sql
SELECT provider_message_id, folder, message_id, sender, sent_at, subject
             FROM messages WHERE account_id = ?1 AND vanished = 0 AND (?2 IS NULL OR folder = ?2)
             ORDER BY sent_at DESC, provider_message_id DESC
             LIMIT ?3 OFFSET ?4
-- statement: message_query_sql
SELECT provider_message_id, folder, message_id, sender, recipients, sent_at, subject, body_text, body_html, in_reply_to, references_header, raw
             FROM messages WHERE account_id = ?1 AND provider_message_id = ?2
-- statement: account_provider_sql
SELECT provider FROM accounts WHERE id = ?1
-- statement: local_folders_sql
SELECT DISTINCT folder FROM messages WHERE account_id = ?1 AND vanished = 0
-- statement: list_attachments_sql
SELECT ordinal, filename, mime_type, disposition, content_id, sha256, length(bytes)
             FROM attachments WHERE account_id = ?1 AND provider_message_id = ?2 ORDER BY ordinal
-- statement: read_attachment_sql
SELECT bytes FROM attachments WHERE account_id = ?1 AND provider_message_id = ?2 AND ordinal = ?3
-- statement: message_rowid_sql
SELECT rowid FROM messages WHERE account_id = ?1 AND provider_message_id = ?2
-- statement: attachment_rowid_sql
SELECT rowid FROM attachments WHERE account_id = ?1 AND provider_message_id = ?2 AND ordinal = ?3
-- statement: get_classification_sql
SELECT result_json FROM classifications WHERE account_id = ?1 AND content_key = ?2
-- statement: put_classification_sql
INSERT INTO classifications (account_id, content_key, snapshot_key, result_json) VALUES (?1, ?2, ?3, ?4)
             ON CONFLICT(account_id, content_key) DO UPDATE SET snapshot_key = excluded.snapshot_key, result_json = excluded.result_json
-- statement: list_classified_sql
SELECT provider_message_id FROM classified WHERE account_id = ?1 ORDER BY provider_message_id
-- statement: mark_classified_sql
INSERT OR IGNORE INTO classified (account_id, provider_message_id) VALUES (?1, ?2)
-- statement: is_ingested_sql
SELECT COUNT(*) FROM ingested WHERE account_id = ?1 AND provider_message_id = ?2
-- statement: mark_ingested_sql
INSERT OR IGNORE INTO ingested (account_id, provider_message_id) VALUES (?1, ?2)
-- statement: list_suggestions_sql
SELECT provider_message_id, case_id, reason FROM suggestions WHERE account_id = ?1
-- statement: delete_suggestions_sql
DELETE FROM suggestions WHERE account_id = ?1 AND provider_message_id = ?2
-- statement: insert_suggestion_sql
INSERT INTO suggestions (account_id, provider_message_id, case_id, reason) VALUES (?1, ?2, ?3, ?4)
-- statement: vanished_messages_sql
SELECT provider_message_id, message_id, sender FROM messages WHERE account_id = ?1 AND vanished = 1 AND identity_key = ?2 COLLATE NOCASE ORDER BY provider_message_id
-- statement: rekey_message_sql
UPDATE messages SET provider_message_id = ?1, folder = ?2, vanished = 0, raw = ?3, body_text = ?4, body_html = ?5, subject = ?6, sent_at = ?7
                 WHERE account_id = ?8 AND provider_message_id = ?9
-- statement: upsert_message_sql
INSERT INTO messages (
                account_id, provider_message_id, folder, message_id, sender, recipients, sent_at, subject,
                body_text, body_html, raw, in_reply_to, references_header, vanished
             ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 0)
             ON CONFLICT(account_id, provider_message_id) DO UPDATE SET
                folder = excluded.folder,
                raw = excluded.raw,
                body_text = excluded.body_text,
                body_html = excluded.body_html,
                vanished = 0
-- statement: delete_attachments_sql
DELETE FROM attachments WHERE account_id = ?1 AND provider_message_id = ?2
-- statement: insert_attachment_sql
INSERT INTO attachments (account_id, provider_message_id, ordinal, filename, mime_type, disposition, content_id, sha256, bytes)
                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)
-- A folder whose stored link expired starts a new pass over everything it holds: its stored
-- rows are marked for the check (those well inside a start date, ?3, when there is one), each
-- one the pass lists loses the mark, and the ones still marked when the pass ends are gone.
-- statement: begin_recheck_sql
UPDATE messages SET recheck = 1 WHERE account_id = ?1 AND folder = ?2 AND vanished = 0 AND (?3 IS NULL OR substr(sent_at, 1, 10) > ?3)
-- statement: count_recheck_sql
SELECT COUNT(*) FROM messages WHERE account_id = ?1 AND folder = ?2 AND recheck = 1
-- statement: confirm_listed_sql
UPDATE messages SET recheck = 0 WHERE account_id = ?1 AND provider_message_id = ?2 AND recheck = 1
-- statement: finish_recheck_sql
UPDATE messages SET vanished_at = CASE WHEN vanished = 1 THEN vanished_at ELSE ?3 END, vanished = 1, recheck = 0 WHERE account_id = ?1 AND folder = ?2 AND recheck = 1
-- statement: message_exists_sql
SELECT COUNT(*) FROM messages WHERE account_id = ?1 AND provider_message_id = ?2
-- statement: mark_vanished_sql
UPDATE messages SET vanished_at = CASE WHEN vanished = 1 THEN vanished_at ELSE ?3 END, vanished = 1 WHERE account_id = ?1 AND provider_message_id = ?2
-- A vanished row is kept while a message that moved may still be matched to it; then it goes
-- with its attachments.
-- statement: prune_vanished_attachments_sql
DELETE FROM attachments WHERE account_id = ?1 AND provider_message_id IN (SELECT provider_message_id FROM messages WHERE account_id = ?1 AND vanished = 1 AND vanished_at < ?2)
-- statement: prune_vanished_messages_sql
DELETE FROM messages WHERE account_id = ?1 AND vanished = 1 AND vanished_at < ?2
-- Rows marked vanished before the mark had a time are kept from the first open that gives
-- them one; attachments left under the old key of a re-keyed row belong to no message.
-- statement: date_old_vanished_sql
UPDATE messages SET vanished_at = ?1 WHERE vanished = 1 AND vanished_at IS NULL
-- statement: orphan_attachments_sql
DELETE FROM attachments WHERE NOT EXISTS (SELECT 1 FROM messages m WHERE m.account_id = attachments.account_id AND m.provider_message_id = attachments.provider_message_id)
-- statement: folder_paths_sql
SELECT path FROM folders WHERE account_id = ?1
-- statement: folder_cursors_sql
SELECT path, delta_cursor FROM folders WHERE account_id = ?1
-- statement: vanish_folder_except_sql
UPDATE messages SET vanished = 1, vanished_at = ?4 WHERE account_id = ?1 AND vanished = 0 AND folder = ?2 AND substr(provider_message_id, 1, length(?3)) <> ?3
-- statement: folder_messages_sql
SELECT provider_message_id, sent_at FROM messages WHERE account_id = ?1 AND vanished = 0 AND folder = ?2
