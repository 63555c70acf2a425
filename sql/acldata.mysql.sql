-- ACLData for MySQL / MariaDB (InnoDB, utf8mb4).
-- The primary key is the duplicate key of INSERT ... ON DUPLICATE KEY UPDATE.
CREATE TABLE IF NOT EXISTS ACLData (
  ObjectGUID VARCHAR(64) NOT NULL,
  ObjectType VARCHAR(255) NOT NULL DEFAULT '',
  TrusteeType INT NOT NULL,
  TrusteeGUID VARCHAR(64) NOT NULL,
  AccessRights INT NOT NULL,
  LastModifiedAt DATETIME NULL,
  PRIMARY KEY (ObjectGUID, TrusteeGUID),
  INDEX IX_ACLData_ObjectType (ObjectType)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
