-- ACLData for Oracle (character-length semantics for the text columns). ObjectType may be null:
-- Oracle stores an empty text as null.
CREATE TABLE ACLData (
  ObjectGUID VARCHAR2(64 CHAR) NOT NULL,
  ObjectType VARCHAR2(255 CHAR),
  TrusteeType NUMBER(10) NOT NULL,
  TrusteeGUID VARCHAR2(64 CHAR) NOT NULL,
  AccessRights NUMBER(10) NOT NULL,
  LastModifiedAt TIMESTAMP,
  CONSTRAINT PK_ACLData PRIMARY KEY (ObjectGUID, TrusteeGUID)
);
CREATE INDEX IX_ACLData_ObjectType ON ACLData (ObjectType);
