// Test helper: changes the catalog values that requests and responses read and puts the old
// values back when the scope ends.
#pragma once

#include <string>

#include "catalog/SystemCatalog.h"

// Test helper that, while it lives, changes catalog values through chained setters and restores
// the snapshot when it is destroyed.
class TCatalogOverride {
 public:
  // Takes a snapshot of five catalog values. The destructor writes all five back, including the
  // two domain names, which no setter here changes.
  TCatalogOverride()
      : fCharSet(Catalog().QuappBrowserCharSet),
        fUseCompression(Catalog().UseCompression),
        fQuappType(Catalog().QuappType),
        fWebsiteDomainName(Catalog().WebsiteDomainName),
        fWebServiceDomainName(Catalog().WebServiceDomainName) {}
  ~TCatalogOverride() {
    TCatalog& catalog = Catalog();
    catalog.QuappBrowserCharSet = fCharSet;
    catalog.UseCompression = fUseCompression;
    catalog.QuappType = fQuappType;
    catalog.WebsiteDomainName = fWebsiteDomainName;
    catalog.WebServiceDomainName = fWebServiceDomainName;
  }
  // Not copyable, so each snapshot is written back by exactly one destructor.
  TCatalogOverride(const TCatalogOverride&) = delete;
  TCatalogOverride& operator=(const TCatalogOverride&) = delete;

  // Each setter writes straight into the shared catalog and returns *this, so calls can be
  // chained.
  TCatalogOverride& CharSet(std::string ACharSet) {
    Catalog().QuappBrowserCharSet = std::move(ACharSet);
    return *this;
  }
  TCatalogOverride& Compression(bool AOn) {
    Catalog().UseCompression = AOn;
    return *this;
  }
  TCatalogOverride& HostKind(TQuappType AKind) {
    Catalog().QuappType = AKind;
    return *this;
  }

 private:
  std::string fCharSet;
  bool fUseCompression;
  TQuappType fQuappType;
  std::string fWebsiteDomainName, fWebServiceDomainName;
};
