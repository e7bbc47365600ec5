// Authenticode verification through wintrust, and the signer's name through
// crypt32, both bound from the system folder at first use.
#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>

#include <cstring>

#include "Common/binary/guid.h"
#include "Common/win/system_library_win.h"
#include "Common/win/unique_any_win.h"
#include "Sys/trust/trust.h"

namespace morvath::sys::trust {

namespace {

// Verification answers false, not an error, when a library or function is
// missing.
template <class Fn>
Fn* Bind(const char* library, const char* proc) {
  auto fn = morvath::common::win::BindSystemFunction<Fn>(library, proc);
  return fn ? *fn : nullptr;
}

// The subject's simple display name (its common name) of the signing
// certificate of a verified file.
std::optional<std::string> SignerName(HANDLE state) {
  auto provData = Bind<decltype(::WTHelperProvDataFromStateData)>("wintrust.dll", "WTHelperProvDataFromStateData");
  auto provSigner = Bind<decltype(::WTHelperGetProvSignerFromChain)>("wintrust.dll", "WTHelperGetProvSignerFromChain");
  auto nameOf = Bind<decltype(::CertGetNameStringW)>("crypt32.dll", "CertGetNameStringW");
  if (!provData || !provSigner || !nameOf) return std::nullopt;
  CRYPT_PROVIDER_DATA* data = provData(state);
  if (data == nullptr) return std::nullopt;
  CRYPT_PROVIDER_SGNR* signer = provSigner(data, 0, FALSE, 0);
  if (signer == nullptr || signer->csCertChain == 0 || signer->pasCertChain == nullptr ||
      signer->pasCertChain[0].pCert == nullptr)
    return std::nullopt;
  PCCERT_CONTEXT cert = signer->pasCertChain[0].pCert;
  const DWORD size = nameOf(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
  if (size <= 1) return std::nullopt;
  std::wstring name(size, L'\0');
  nameOf(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), size);
  name.resize(wcsnlen(name.c_str(), name.size()));
  return morvath::common::win::Narrow(name);
}

class SystemTrustApi final : public TrustApi {
 public:
  Verdict Verify(const std::u16string& path) override {
    auto verify = Bind<decltype(::WinVerifyTrust)>("wintrust.dll", "WinVerifyTrust");
    auto action = morvath::common::binary::GUIDFromString(kGenericVerifyV2);
    if (verify == nullptr || !action) return {};
    GUID actionId;
    const auto bytes = morvath::common::binary::GuidBytes(*action);
    std::memcpy(&actionId, bytes.data(), sizeof(actionId));

    const std::wstring wpath(path.begin(), path.end());
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof(file);
    file.pcwszFilePath = wpath.c_str();
    file.hFile = nullptr;
    file.pgKnownSubject = nullptr;

    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.pPolicyCallbackData = nullptr;
    data.pSIPClientData = nullptr;
    data.dwUIChoice = kUiNone;
    data.fdwRevocationChecks = kRevokeNone;
    data.dwUnionChoice = kChoiceFile;
    data.pFile = &file;
    // The verification state is kept so that the signer can be read; it is
    // closed again below on every path.
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.hWVTStateData = nullptr;
    data.pwszURLReference = nullptr;
    data.dwProvFlags = kDisableMd2Md4;
    data.dwUIContext = 0;

    Verdict verdict;
    verdict.Result = verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &actionId, &data);
    if (verdict.Result == 0) verdict.Signer = SignerName(data.hWVTStateData);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &actionId, &data);
    return verdict;
  }
};

}  // namespace

std::shared_ptr<TrustApi> NewSystemTrustApi() { return std::make_shared<SystemTrustApi>(); }

}  // namespace morvath::sys::trust
