/*
 * Answers metadata-service calls from the public fields, first appending the call's name (with its
 * path or tag name) to Calls. Replies are built by Found (value, status 200), NotFound (status
 * 404, no value) or Failed (error, no response). A scripted error is checked before stored data,
 * so it wins.
 */
#include "TestSupport/fake_imds.h"

#include "Sys/imds/imds_provider.h"
#include "Types/format.h"

namespace morvath::testing {

namespace {

morvath::sys::imds::TextReply Found(std::string value) {
  morvath::sys::imds::TextReply r;
  r.Value = std::move(value);
  r.Resp = morvath::sys::imds::Response{200};
  return r;
}

morvath::sys::imds::TextReply NotFound() {
  morvath::sys::imds::TextReply r;
  r.Resp = morvath::sys::imds::Response{404};
  return r;
}

morvath::sys::imds::TextReply Failed(const Error& e) {
  morvath::sys::imds::TextReply r;
  r.Err = e;
  return r;
}

}  // namespace

Result<morvath::sys::imds::IdentityDocumentRef> FakeImds::GetInstanceIdentityDocument() {
  Calls.push_back("GetInstanceIdentityDocument");
  if (IdentityDocumentError) return Fail(*IdentityDocumentError);
  if (!IdentityDocument) return Fail(Error("The instance-identity-document request returned no data."));
  // Like the real client: the same record for the life of the client.
  if (!cached_) cached_ = std::make_shared<const types::InstanceIdentityDocument>(*IdentityDocument);
  return cached_;
}

morvath::sys::imds::TextReply FakeImds::GetInstanceTag(const std::string& name) {
  Calls.push_back("GetInstanceTag " + name);
  // A bad name fails before TagErrors or Tags are consulted.
  if (auto s = morvath::sys::imds::EscapeTagName(name); !s) return Failed(Errorf("Failed to create an HTTP request: %w", s.error()));
  if (auto it = TagErrors.find(name); it != TagErrors.end()) return Failed(it->second);
  // Exact, case-sensitive match; with duplicate names the first pair wins.
  for (const auto& [k, v] : Tags)
    if (k == name) return Found(v);
  return NotFound();
}

morvath::sys::imds::TextReply FakeImds::GetInstanceTagNames() {
  Calls.push_back("GetInstanceTagNames");
  if (TagNamesError) return Failed(*TagNamesError);
  // TagNamesText is returned even when empty. Otherwise names are joined by single newlines with
  // none after the last, so tags a and b give two lines.
  if (TagNamesText) return Found(*TagNamesText);
  if (Tags.empty()) return NotFound();
  std::string names;
  for (const auto& [k, v] : Tags) {
    if (!names.empty()) names += '\n';
    names += k;
  }
  return Found(names);
}

morvath::sys::imds::TextReply FakeImds::GetMetaData(const std::string& path) {
  Calls.push_back("GetMetaData " + path);
  if (auto it = MetaDataErrors.find(path); it != MetaDataErrors.end()) return Failed(it->second);
  morvath::sys::imds::TextReply r;
  if (auto it = MetaData.find(path); it != MetaData.end()) r = Found(it->second);
  else r = NotFound();
  // A stored empty string also gets this error while keeping status 200.
  if (r.Value.empty()) r.Err = Error("No data received.");
  return r;
}

morvath::sys::imds::BytesReply FakeImds::GetUserData() {
  Calls.push_back("GetUserData");
  if (UserDataError) return Failed(*UserDataError);
  if (!UserData) return NotFound();
  return Found(*UserData);
}

bool FakeImds::IsDisabled() {
  Calls.push_back("IsDisabled");
  return Disabled;
}

Result<bool> FakeImds::IsInitialized() {
  Calls.push_back("IsInitialized");
  // InitializeError is ignored while Disabled is set.
  if (Disabled) return true;
  if (InitializeError) return Fail(*InitializeError);
  return true;
}

}  // namespace morvath::testing
