-- ACLData for Firebird 3 (dialect 3, default character set UTF8).
-- One row per (object, trustee); the primary key is the upsert key of the Firebird store.
CREATE TABLE ACLData (
  ObjectGUID VARCHAR(64) NOT NULL,
  ObjectType VARCHAR(255) DEFAULT '' NOT NULL,
  TrusteeType INTEGER NOT NULL,
  TrusteeGUID VARCHAR(64) NOT NULL,
  AccessRights INTEGER NOT NULL,
  LastModifiedAt TIMESTAMP,
  CONSTRAINT PK_ACLData PRIMARY KEY (ObjectGUID, TrusteeGUID)
);
CREATE INDEX IX_ACLData_ObjectType ON ACLData (ObjectType);
