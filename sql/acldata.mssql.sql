-- ACLData for Microsoft SQL Server (Unicode columns).
CREATE TABLE ACLData (
  ObjectGUID NVARCHAR(64) NOT NULL,
  ObjectType NVARCHAR(255) NOT NULL DEFAULT '',
  TrusteeType INT NOT NULL,
  TrusteeGUID NVARCHAR(64) NOT NULL,
  AccessRights INT NOT NULL,
  LastModifiedAt DATETIME2 NULL,
  CONSTRAINT PK_ACLData PRIMARY KEY (ObjectGUID, TrusteeGUID)
);
CREATE INDEX IX_ACLData_ObjectType ON ACLData (ObjectType);
