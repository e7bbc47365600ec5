#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Sys/imds/provider.h"

namespace morvath::testing {

// A metadata service in memory. Fill the public fields; every call is recorded
// in Calls ("GetMetaData /local-ipv4", "GetUserData", ...). Answers follow the
// real client: a missing item is a 404 (GetMetaData then says "No data
// received."), an error set for an item fails that call with no response.
class FakeImds : public morvath::sys::imds::Provider {
 public:
  // Keyed by the path exactly as callers pass it ("/local-ipv4" and
  // "local-ipv4" are different items, as they are on the wire).
  std::map<std::string, std::string> MetaData;
  std::map<std::string, Error> MetaDataErrors;

  std::optional<std::string> UserData;  // nullopt: 404
  MaybeError UserDataError;

  // In the order GetInstanceTagNames lists them.
  std::vector<std::pair<std::string, std::string>> Tags;
  // When set, GetInstanceTagNames gives this text instead of the joined names.
  std::optional<std::string> TagNamesText;
  MaybeError TagNamesError;
  std::map<std::string, Error> TagErrors;

  std::optional<types::InstanceIdentityDocument> IdentityDocument;  // nullopt: 404
  MaybeError IdentityDocumentError;

  bool Disabled = false;
  MaybeError InitializeError;  // IsInitialized fails with it

  std::vector<std::string> Calls;

  Result<morvath::sys::imds::IdentityDocumentRef> GetInstanceIdentityDocument() override;
  morvath::sys::imds::TextReply GetInstanceTag(const std::string& name) override;
  morvath::sys::imds::TextReply GetInstanceTagNames() override;
  morvath::sys::imds::TextReply GetMetaData(const std::string& path) override;
  morvath::sys::imds::BytesReply GetUserData() override;
  bool IsDisabled() override;
  Result<bool> IsInitialized() override;

 private:
  morvath::sys::imds::IdentityDocumentRef cached_;
};

}  // namespace morvath::testing
