// The provider's Windows side: WQL queries through the WMI locator, and the
// late-bound automation calls on "WbemScripting.SWbemLocator",
// "WScript.Shell" and "Schedule.Service.1". Every COM object, text, variant
// and array is owned by an RAII holder and released before the caller
// uninitialises COM.
#include <windows.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <charconv>
#include <mutex>
#include <type_traits>

#include "Common/process/stop.h"
#include "Common/syserror/syserror_win.h"
#include "Common/win/system_library_win.h"
#include "Common/win/unique_any_win.h"
#include "Sys/wmi/provider.h"
#include "Types/format.h"

namespace morvath::sys::wmi {

namespace {

// ole32 and oleaut32 are bound from the system folder when WMI or COM is
// first used: a command that needs neither (version, status, ...) does not
// pay for loading them and what they load in turn at start.
struct OleApi {
  // S_OK while every function is bound. Otherwise it is the HRESULT form of the load or bind
  // error, which OleCall returns in place of any HRESULT-returning function.
  HRESULT failure = S_OK;  // why the functions are missing, when they are
  // Each pointer is null when binding failed; OleCall checks the pointer before calling.
  decltype(&::CLSIDFromProgID) CLSIDFromProgID = nullptr;
  decltype(&::CoCreateInstance) CoCreateInstance = nullptr;
  decltype(&::CoInitializeEx) CoInitializeEx = nullptr;
  decltype(&::CoSetProxyBlanket) CoSetProxyBlanket = nullptr;
  decltype(&::CoUninitialize) CoUninitialize = nullptr;
  decltype(&::SafeArrayCreateVector) SafeArrayCreateVector = nullptr;
  decltype(&::SafeArrayDestroy) SafeArrayDestroy = nullptr;
  decltype(&::SafeArrayGetElement) SafeArrayGetElement = nullptr;
  decltype(&::SafeArrayGetLBound) SafeArrayGetLBound = nullptr;
  decltype(&::SafeArrayGetUBound) SafeArrayGetUBound = nullptr;
  decltype(&::SafeArrayPutElement) SafeArrayPutElement = nullptr;
  decltype(&::SysAllocStringLen) SysAllocStringLen = nullptr;
  decltype(&::SysFreeString) SysFreeString = nullptr;
  decltype(&::SysStringLen) SysStringLen = nullptr;
  decltype(&::VariantClear) VariantClear = nullptr;
  decltype(&::VariantInit) VariantInit = nullptr;
};

// Loads ole32 and oleaut32 and binds every function. Any failure returns a blank OleApi that
// carries only the failure, so either all pointers are set or none are. An error that carries no
// code counts as ERROR_PROC_NOT_FOUND.
OleApi BindOle() {
  OleApi api;
  auto missing = [](const Error& e) {
    OleApi none;
    none.failure = HRESULT_FROM_WIN32(e.Code().value_or(ERROR_PROC_NOT_FOUND));
    return none;
  };
  auto ole32 = morvath::common::win::SystemLibrary::Load("ole32.dll");
  if (!ole32) return missing(ole32.error());
  auto oleaut32 = morvath::common::win::SystemLibrary::Load("oleaut32.dll");
  if (!oleaut32) return missing(oleaut32.error());
  // All the binds run while the list is built, before any result is checked; the first failed one
  // supplies the error.
  for (const Status& bound : {
           ole32->Bind(api.CLSIDFromProgID, "CLSIDFromProgID"),
           ole32->Bind(api.CoCreateInstance, "CoCreateInstance"),
           ole32->Bind(api.CoInitializeEx, "CoInitializeEx"),
           ole32->Bind(api.CoSetProxyBlanket, "CoSetProxyBlanket"),
           ole32->Bind(api.CoUninitialize, "CoUninitialize"),
           oleaut32->Bind(api.SafeArrayCreateVector, "SafeArrayCreateVector"),
           oleaut32->Bind(api.SafeArrayDestroy, "SafeArrayDestroy"),
           oleaut32->Bind(api.SafeArrayGetElement, "SafeArrayGetElement"),
           oleaut32->Bind(api.SafeArrayGetLBound, "SafeArrayGetLBound"),
           oleaut32->Bind(api.SafeArrayGetUBound, "SafeArrayGetUBound"),
           oleaut32->Bind(api.SafeArrayPutElement, "SafeArrayPutElement"),
           oleaut32->Bind(api.SysAllocStringLen, "SysAllocStringLen"),
           oleaut32->Bind(api.SysFreeString, "SysFreeString"),
           oleaut32->Bind(api.SysStringLen, "SysStringLen"),
           oleaut32->Bind(api.VariantClear, "VariantClear"),
           oleaut32->Bind(api.VariantInit, "VariantInit"),
       }) {
    if (!bound) return missing(bound.error());
  }
  return api;
}

// Bound once, on first use, through a function-local static that C++ initialises once even across
// threads. A failure is kept for the life of the process and never retried.
const OleApi& Ole() {
  static const OleApi api = BindOle();
  return api;
}

// Calls a bound function; without it, what the function gives on failure.
template <auto Slot, class... A>
auto OleCall(A... args) {
  // A missing function gives api.failure when it returns HRESULT and a value-initialised result
  // otherwise: nullptr from SysAllocStringLen or SafeArrayCreateVector, and 0 from SysStringLen.
  // Void functions such as VariantInit simply do nothing.
  const OleApi& api = Ole();
  using R = decltype((api.*Slot)(args...));
  if (api.*Slot) return (api.*Slot)(args...);
  if constexpr (std::is_same_v<R, HRESULT>) return api.failure;
  else if constexpr (!std::is_void_v<R>) return R{};
}

namespace ole {
// Thin forwards, so call sites read like the system functions while every call goes through
// OleCall's missing-function handling.
template <class... A>
auto CLSIDFromProgID(A... args) { return OleCall<&OleApi::CLSIDFromProgID>(args...); }
template <class... A>
auto CoCreateInstance(A... args) { return OleCall<&OleApi::CoCreateInstance>(args...); }
template <class... A>
auto CoInitializeEx(A... args) { return OleCall<&OleApi::CoInitializeEx>(args...); }
template <class... A>
auto CoSetProxyBlanket(A... args) { return OleCall<&OleApi::CoSetProxyBlanket>(args...); }
template <class... A>
auto CoUninitialize(A... args) { return OleCall<&OleApi::CoUninitialize>(args...); }
template <class... A>
auto SafeArrayCreateVector(A... args) { return OleCall<&OleApi::SafeArrayCreateVector>(args...); }
template <class... A>
auto SafeArrayDestroy(A... args) { return OleCall<&OleApi::SafeArrayDestroy>(args...); }
template <class... A>
auto SafeArrayGetElement(A... args) { return OleCall<&OleApi::SafeArrayGetElement>(args...); }
template <class... A>
auto SafeArrayGetLBound(A... args) { return OleCall<&OleApi::SafeArrayGetLBound>(args...); }
template <class... A>
auto SafeArrayGetUBound(A... args) { return OleCall<&OleApi::SafeArrayGetUBound>(args...); }
template <class... A>
auto SafeArrayPutElement(A... args) { return OleCall<&OleApi::SafeArrayPutElement>(args...); }
template <class... A>
auto SysAllocStringLen(A... args) { return OleCall<&OleApi::SysAllocStringLen>(args...); }
template <class... A>
auto SysFreeString(A... args) { return OleCall<&OleApi::SysFreeString>(args...); }
template <class... A>
auto SysStringLen(A... args) { return OleCall<&OleApi::SysStringLen>(args...); }
template <class... A>
auto VariantClear(A... args) { return OleCall<&OleApi::VariantClear>(args...); }
template <class... A>
auto VariantInit(A... args) { return OleCall<&OleApi::VariantInit>(args...); }
}  // namespace ole

// Tells UniqueAny that a null BSTR holds nothing and that a held string is freed with
// SysFreeString.
struct BstrTraits {
  using Type = BSTR;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type b) { return b != nullptr; }
  static void Close(Type b) { ole::SysFreeString(b); }
};
using UniqueBstr = morvath::common::win::UniqueAny<BstrTraits>;

// The same for safe arrays, which are freed with SafeArrayDestroy.
struct SafeArrayTraits {
  using Type = SAFEARRAY*;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type a) { return a != nullptr; }
  static void Close(Type a) { ole::SafeArrayDestroy(a); }
};
using UniqueSafeArray = morvath::common::win::UniqueAny<SafeArrayTraits>;

// A VARIANT that clears itself.
class Variant {
 public:
  Variant() { ole::VariantInit(&v_); }
  ~Variant() { ole::VariantClear(&v_); }
  // Copies are forbidden, because two copies would clear the same contents twice.
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  VARIANT* get() { return &v_; }
  const VARIANT* get() const { return &v_; }
  VARIANT* operator->() { return &v_; }
  const VARIANT* operator->() const { return &v_; }

 private:
  VARIANT v_;
};

// COM set up by the query itself; the apartment the thread already has is
// used as it is and left alone.
class QueryComScope {
 public:
  // Asks for the multithreaded apartment. Only a successful result, S_OK or S_FALSE, is balanced
  // by CoUninitialize in the destructor.
  QueryComScope() : hr_(ole::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~QueryComScope() {
    if (SUCCEEDED(hr_)) ole::CoUninitialize();
  }
  QueryComScope(const QueryComScope&) = delete;
  QueryComScope& operator=(const QueryComScope&) = delete;
  // RPC_E_CHANGED_MODE means the thread already sits in another apartment; the query runs there,
  // and nothing is undone afterwards.
  bool Usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
  HRESULT Result() const { return hr_; }

 private:
  HRESULT hr_;
};

// The system has no message texts for WMI's own codes.
std::string_view WbemText(HRESULT hr) {
  // Codes not listed return empty text, and HresultText then asks the system instead.
  switch (static_cast<uint32_t>(hr)) {
    case 0x80041001: return "Generic failure";
    case 0x80041002: return "Not found";
    case 0x80041003: return "Access denied";
    case 0x80041008: return "Invalid parameter";
    case 0x8004100E: return "Invalid namespace";
    case 0x80041010: return "Invalid class";
    case 0x80041011: return "Provider not found";
    case 0x80041013: return "Provider load failure";
    case 0x80041017: return "Invalid query";
    case 0x80041018: return "Invalid query type";
    default: return {};
  }
}

// Text then the code in hex: 0x80041017 gives "Invalid query (0x80041017)".
std::string HresultText(HRESULT hr) {
  const std::string_view wbem = WbemText(hr);
  const std::string text = wbem.empty() ? morvath::common::syserror::SystemText(static_cast<uint32_t>(hr)) : std::string(wbem);
  return Sprintf("%s (0x%08X)", text, static_cast<uint32_t>(hr));
}

// The HRESULT is kept as the error's numeric code, so callers can test it without parsing the
// text.
Error HresultError(HRESULT hr) { return Error::WithCode(HresultText(hr), static_cast<uint32_t>(hr)); }

Error HresultError(std::string_view what, HRESULT hr) {
  return Error::WithCode(std::string(what) + ": " + HresultText(hr), static_cast<uint32_t>(hr));
}

// Allocates with an explicit length, so embedded NULs survive. A null result, from an allocation
// failure or an unbound function, gives an empty UniqueBstr.
UniqueBstr MakeBstr(std::string_view s) {
  const std::wstring w = morvath::common::win::Wide(s);
  return UniqueBstr(ole::SysAllocStringLen(w.data(), static_cast<UINT>(w.size())));
}

// Uses the stored length and does not scan for a NUL; a null BSTR gives an empty string.
std::string FromBstr(BSTR b) {
  if (!b) return {};
  return morvath::common::win::Narrow(std::wstring_view(b, ole::SysStringLen(b)));
}

// ---- VARIANT (with its CIM type) -> Value ----

Value ScalarToValue(const VARIANT& v, CIMTYPE base) {
  // The variant type picks the case, and base, the CIM type without its array flag, decides
  // signedness where the variant type cannot.
  switch (v.vt) {
    case VT_BSTR: {
      std::string s = FromBstr(v.bstrVal);
      // 64-bit integers travel as decimal texts.
      if (base == CIM_UINT64) {
        uint64_t u = 0;
        if (std::from_chars(s.data(), s.data() + s.size(), u).ec == std::errc()) return Value::Uint(u);
      } else if (base == CIM_SINT64) {
        int64_t i = 0;
        if (std::from_chars(s.data(), s.data() + s.size(), i).ec == std::errc()) return Value::Int(i);
      }
      return Value::String(std::move(s));
    }
    case VT_BOOL: return Value::Bool(v.boolVal != VARIANT_FALSE);
    case VT_UI1: return Value::Uint(v.bVal);
    case VT_I1: return Value::Int(v.cVal);
    case VT_I2:
      // A CIM_UINT16 value of 65535 arrives as iVal -1 and comes back as Uint 65535 through the
      // uint16_t cast.
      if (base == CIM_CHAR16 || base == CIM_UINT16) return Value::Uint(static_cast<uint16_t>(v.iVal));
      return Value::Int(v.iVal);
    case VT_UI2: return Value::Uint(v.uiVal);
    case VT_I4:
      // Unsigned 16- and 32-bit properties come as signed 32-bit variants.
      if (base == CIM_UINT32 || base == CIM_UINT16) return Value::Uint(static_cast<uint32_t>(v.lVal));
      return Value::Int(v.lVal);
    case VT_UI4: return Value::Uint(v.ulVal);
    case VT_INT: return Value::Int(v.intVal);
    case VT_UINT: return Value::Uint(v.uintVal);
    case VT_I8: return Value::Int(v.llVal);
    case VT_UI8: return Value::Uint(v.ullVal);
    case VT_R4: return Value::Float(v.fltVal);
    case VT_R8: return Value::Float(v.dblVal);
    default: return Value();  // null, empty, embedded objects
  }
}

// Scalars go straight to ScalarToValue. Arrays, held directly or by reference, are walked from the
// lower to the upper bound of dimension 1, and each element is converted with the array's base CIM
// type. A null array gives null, and an empty one (lower 0, upper -1) gives an empty array.
Result<Value> VariantToValue(const VARIANT& v, CIMTYPE cimType) {
  const CIMTYPE base = cimType & ~CIM_FLAG_ARRAY;
  if ((v.vt & VT_ARRAY) == 0) return ScalarToValue(v, base);
  SAFEARRAY* psa = (v.vt & VT_BYREF) ? *v.pparray : v.parray;
  if (!psa) return Value();
  const VARTYPE elemVt = static_cast<VARTYPE>(v.vt & VT_TYPEMASK);
  LONG lower = 0, upper = -1;
  if (HRESULT hr = ole::SafeArrayGetLBound(psa, 1, &lower); FAILED(hr)) return Fail(HresultError("reading array", hr));
  if (HRESULT hr = ole::SafeArrayGetUBound(psa, 1, &upper); FAILED(hr)) return Fail(HresultError("reading array", hr));
  Value::Array items;
  for (LONG i = lower; i <= upper; ++i) {
    Variant elem;
    HRESULT hr;
    // Arrays of VARIANT copy whole variants. Other arrays copy the raw element into the union with
    // vt set first, so the destructor's VariantClear frees a copied BSTR.
    if (elemVt == VT_VARIANT) {
      hr = ole::SafeArrayGetElement(psa, &i, elem.get());
    } else {
      elem->vt = elemVt;
      hr = ole::SafeArrayGetElement(psa, &i, &elem->llVal);
    }
    if (FAILED(hr)) {
      // After a failure the element may be half-written, so vt is reset and the destructor frees
      // nothing.
      elem->vt = VT_EMPTY;
      return Fail(HresultError("reading array", hr));
    }
    // Elements that are themselves arrays or objects come out as null through ScalarToValue's
    // default case.
    items.push_back(ScalarToValue(*elem.get(), base));
  }
  return Value::MakeArray(std::move(items));
}

// ---- WQL queries ----

std::mutex& QueryMutex() {
  // Shared by every query in the process; the lock is held across COM setup and the whole walk of
  // the results.
  static std::mutex mu;
  return mu;
}

// connectArgs are taken by position: server, namespace, user, password, locale and authority. An
// empty server or namespace defaults to "." and root\cimv2. Positions 2 to 5 are sent as null
// BSTRs when absent, but as empty BSTRs when given as empty texts.
Result<std::vector<Value>> RunQuery(const std::string& wql, const std::vector<std::string>& connectArgs) {
  // One query at a time, whichever thread asks.
  std::lock_guard lock(QueryMutex());
  // Declared before every COM pointer, so they are all released before this scope's CoUninitialize
  // runs.
  QueryComScope com;
  if (!com.Usable()) return Fail(HresultError("failed to initialize COM", com.Result()));

  morvath::common::win::ComPtr<IWbemLocator> locator;
  if (HRESULT hr = ole::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                      reinterpret_cast<void**>(locator.put()));
      FAILED(hr))
    return Fail(HresultError("failed to create the WMI locator", hr));

  auto arg = [&](std::size_t i) { return i < connectArgs.size() ? connectArgs[i] : std::string(); };
  const std::string server = arg(0).empty() ? "." : arg(0);
  const std::string ns = arg(1).empty() ? "root\\cimv2" : arg(1);
  // With no arguments the path is \\.\root\cimv2.
  UniqueBstr path = MakeBstr("\\\\" + server + "\\" + ns);
  UniqueBstr user = connectArgs.size() > 2 ? MakeBstr(arg(2)) : UniqueBstr();
  UniqueBstr password = connectArgs.size() > 3 ? MakeBstr(arg(3)) : UniqueBstr();
  UniqueBstr locale = connectArgs.size() > 4 ? MakeBstr(arg(4)) : UniqueBstr();
  UniqueBstr authority = connectArgs.size() > 5 ? MakeBstr(arg(5)) : UniqueBstr();

  morvath::common::win::ComPtr<IWbemServices> services;
  if (HRESULT hr = locator->ConnectServer(path.get(), user.get(), password.get(), locale.get(), 0, authority.get(),
                                          nullptr, services.put());
      FAILED(hr))
    return Fail(HresultError(Sprintf("failed to connect to WMI namespace %q", ns), hr));
  // Its result is ignored. The services proxy gets call-level authentication and impersonation, so
  // the providers act with the caller's identity.
  ole::CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                      RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);

  UniqueBstr language = MakeBstr("WQL");
  UniqueBstr text = MakeBstr(wql);
  morvath::common::win::ComPtr<IEnumWbemClassObject> results;
  // Forward-only and semi-synchronous: results are read as they arrive and cannot be rewound.
  if (HRESULT hr = services->ExecQuery(language.get(), text.get(),
                                       WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, results.put());
      FAILED(hr))
    return Fail(HresultError(Sprintf("WMI query %q failed", wql), hr));

  std::vector<Value> rows;
  for (;;) {
    morvath::common::win::ComPtr<IWbemClassObject> object;
    ULONG returned = 0;
    // Takes one object at a time and waits without a timeout. A result of 0 objects, or no object,
    // ends the walk; WBEM_S_FALSE is not a failure.
    HRESULT hr = results->Next(static_cast<LONG>(WBEM_INFINITE), 1, object.put(), &returned);
    if (FAILED(hr)) return Fail(HresultError(Sprintf("reading the results of WMI query %q", wql), hr));
    if (returned == 0 || !object) break;

    Value row = Value::MakeObject();
    // Only non-system properties become fields; the double-underscore system properties are
    // skipped.
    if (HRESULT b = object->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY); FAILED(b))
      return Fail(HresultError("reading a WMI result object", b));
    for (;;) {
      BSTR rawName = nullptr;
      Variant value;
      CIMTYPE type = CIM_EMPTY;
      HRESULT n = object->Next(0, &rawName, value.get(), &type, nullptr);
      // The name is owned right after the call, so it is freed on every exit, including end of
      // data.
      UniqueBstr name(rawName);
      if (n == WBEM_S_NO_MORE_DATA) break;
      if (FAILED(n)) {
        // EndEnumeration also runs on the error exits, to pair with BeginEnumeration.
        object->EndEnumeration();
        return Fail(HresultError("reading a WMI result object", n));
      }
      auto v = VariantToValue(*value.get(), type);
      if (!v) {
        object->EndEnumeration();
        return Fail(v.error());
      }
      // Each property name becomes a key of the row, and a later duplicate name goes to the same
      // key.
      row.Set(FromBstr(name.get()), std::move(*v));
    }
    object->EndEnumeration();
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- Late-bound automation ----

Error AutomationError(HRESULT hr, const EXCEPINFO& info) {
  // DISP_E_EXCEPTION carries the real code in EXCEPINFO: scode when set, otherwise wCode. The text
  // uses the server's description when one is given, for example "Exception occurred. (Path not
  // found)", and the code's own text otherwise.
  if (hr == DISP_E_EXCEPTION) {
    const HRESULT code = info.scode != 0 ? info.scode : static_cast<HRESULT>(info.wCode);
    std::string text = "Exception occurred.";
    if (info.bstrDescription) text += " (" + FromBstr(info.bstrDescription) + ")";
    else text += " (" + HresultText(code) + ")";
    return Error::WithCode(text, static_cast<uint32_t>(code));
  }
  return HresultError(hr);
}

// Calls a method or reads/writes a property by name; `args` in their natural
// order. The result is left in `result`.
Status Invoke(IDispatch* target, std::string_view name, WORD flags, std::vector<VARIANT>& args, Variant& result) {
  // Looks up the member's DISPID by name, then calls it with the arguments reversed. A property
  // write names its one argument DISPID_PROPERTYPUT, as automation requires.
  std::wstring wname = morvath::common::win::Wide(name);
  LPOLESTR names[] = {wname.data()};
  DISPID id = 0;
  if (HRESULT hr = target->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id); FAILED(hr))
    return Fail(HresultError(hr));

  // A shallow copy: the variants still belong to the caller's Args, which clears them, and nothing
  // here frees them.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());  // automation wants them last to first
  DISPPARAMS params{};
  params.cArgs = static_cast<UINT>(reversed.size());
  params.rgvarg = reversed.empty() ? nullptr : reversed.data();
  DISPID putId = DISPID_PROPERTYPUT;
  if (flags & DISPATCH_PROPERTYPUT) {
    // Without this named argument, a property write is not accepted as one.
    params.cNamedArgs = 1;
    params.rgdispidNamedArgs = &putId;
  }
  EXCEPINFO info{};
  HRESULT hr = target->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result.get(), &info, nullptr);
  // The exception's texts are the caller's to free.
  const UniqueBstr source(info.bstrSource), description(info.bstrDescription), help(info.bstrHelpFile);
  // The holders above free the texts only when the function returns, so AutomationError can still
  // read the description.
  if (FAILED(hr)) return Fail(AutomationError(hr, info));
  return Ok();
}

// Owns the argument variants of one call.
class Args {
 public:
  Args() = default;
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;
  ~Args() {
    for (VARIANT& v : list_) ole::VariantClear(&v);
  }
  void AddText(std::string_view s) {
    VARIANT v;
    ole::VariantInit(&v);
    v.vt = VT_BSTR;
    // release hands the string to the variant, and the destructor's VariantClear frees it.
    v.bstrVal = MakeBstr(s).release();
    list_.push_back(v);
  }
  void AddInt(int32_t i) {
    VARIANT v;
    ole::VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = i;
    list_.push_back(v);
  }
  // Converts a Value to a variant. Integers in the signed 32-bit range go as VT_I4, so Int -5
  // becomes VT_I4 and Uint 3000000000 becomes VT_UI8. Null goes as VT_NULL, and records fail. On
  // any failure the variant is not added.
  Status Add(const Value& value) {
    VARIANT v;
    ole::VariantInit(&v);
    switch (value.kind()) {
      case Value::Kind::kNull: v.vt = VT_NULL; break;
      case Value::Kind::kBool:
        v.vt = VT_BOOL;
        v.boolVal = value.AsBool() ? VARIANT_TRUE : VARIANT_FALSE;
        break;
      case Value::Kind::kInt:
        v.vt = VT_I8;
        v.llVal = value.AsInt();
        if (value.AsInt() >= INT32_MIN && value.AsInt() <= INT32_MAX) {
          v.vt = VT_I4;
          v.lVal = static_cast<LONG>(value.AsInt());
        }
        break;
      case Value::Kind::kUint:
        v.vt = VT_UI8;
        v.ullVal = value.AsUint();
        // Uint values above INT32_MAX keep their 64-bit unsigned form.
        if (value.AsUint() <= INT32_MAX) {
          v.vt = VT_I4;
          v.lVal = static_cast<LONG>(value.AsUint());
        }
        break;
      case Value::Kind::kFloat:
        v.vt = VT_R8;
        v.dblVal = value.AsFloat();
        break;
      case Value::Kind::kString:
        v.vt = VT_BSTR;
        v.bstrVal = MakeBstr(value.AsString()).release();
        break;
      case Value::Kind::kArray: {
        // A list of texts goes as an array of strings.
        const auto& items = value.AsArray();
        // A zero-based vector of BSTRs. Any non-text item fails the whole argument, and
        // UniqueSafeArray destroys the partly filled array.
        UniqueSafeArray array(ole::SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(items.size())));
        if (!array) return Fail(HresultError(E_OUTOFMEMORY));
        for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
          if (!items[i].IsString()) return Fail(Error("only lists of texts can be passed to a WMI method"));
          UniqueBstr s = MakeBstr(items[i].AsString());
          // SafeArrayPutElement copies the string.
          if (HRESULT hr = ole::SafeArrayPutElement(array.get(), &i, s.get()); FAILED(hr)) return Fail(HresultError(hr));
        }
        v.vt = VT_ARRAY | VT_BSTR;
        // release passes the array to the variant; it is freed by VariantClear together with the
        // other arguments.
        v.parray = array.release();
        break;
      }
      // The variant was only initialised and never filled, so returning without adding it leaves
      // nothing held.
      case Value::Kind::kObject: return Fail(Error("records cannot be passed to a WMI method"));
    }
    list_.push_back(v);
    return Ok();
  }
  std::vector<VARIANT>& list() { return list_; }

 private:
  std::vector<VARIANT> list_;
};

// The dispatch object a call gave, owned.
Result<morvath::common::win::ComPtr<IDispatch>> TakeDispatch(Variant& v) {
  // AddRef comes first, because the Variant keeps its own reference and releases it when cleared;
  // the ComPtr takes over the added one.
  if (v->vt != VT_DISPATCH || !v->pdispVal) return Fail(Error("automation call did not give an object"));
  v->pdispVal->AddRef();
  return morvath::common::win::ComPtr<IDispatch>(v->pdispVal);
}

// ProgID to CLSID, then IUnknown from any server context, then IDispatch. Each step that fails
// returns its HRESULT as the error.
Result<morvath::common::win::ComPtr<IDispatch>> CreateDispatch(const wchar_t* progId) {
  CLSID clsid;
  if (HRESULT hr = ole::CLSIDFromProgID(progId, &clsid); FAILED(hr)) return Fail(HresultError(hr));
  morvath::common::win::ComPtr<IUnknown> unknown;
  if (HRESULT hr = ole::CoCreateInstance(clsid, nullptr, CLSCTX_SERVER, IID_IUnknown,
                                      reinterpret_cast<void**>(unknown.put()));
      FAILED(hr))
    return Fail(HresultError(hr));
  morvath::common::win::ComPtr<IDispatch> dispatch;
  if (HRESULT hr = unknown->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(dispatch.put())); FAILED(hr))
    return Fail(HresultError(hr));
  return dispatch;
}

Result<Value> ResultToValue(Variant& result) {
  // A method that returns an out-parameters object is reduced to its ReturnValue, read as an
  // unsigned 32-bit status. If the object or its ReturnValue cannot be read, the result is null
  // and not an error. Any other result is converted directly with CIM_UINT32 as the hint, so a
  // VT_I4 of -1 becomes Uint 4294967295.
  if (result->vt == VT_DISPATCH) {
    // An out-parameters object: its ReturnValue is the method's status.
    auto object = TakeDispatch(result);
    if (!object) return Value();
    Args none;
    Variant rv;
    if (!Invoke(object->get(), "ReturnValue", DISPATCH_PROPERTYGET, none.list(), rv)) return Value();
    return ScalarToValue(*rv.get(), CIM_UINT32);
  }
  return ScalarToValue(*result.get(), CIM_UINT32);
}

// Query runs under RunQuery's own COM scope. The other calls run under whatever COM state the
// caller set up through InitializeCom.
class SystemBackend final : public Backend {
 public:
  Result<std::vector<Value>> Query(const std::string& wql, const std::vector<std::string>& connectArgs) override {
    return RunQuery(wql, connectArgs);
  }

  ComInit InitializeCom() override {
    const HRESULT hr = ole::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE means COM was already set up in this mode on the thread; RPC_E_CHANGED_MODE and
    // every other code count as kFailed.
    if (hr == S_OK) return {ComInit::State::kInitialized, {}};
    if (hr == S_FALSE) return {ComInit::State::kAlreadyInitialized, {}};
    return {ComInit::State::kFailed, HresultError(hr)};
  }

  void UninitializeCom() override { ole::CoUninitialize(); }

  // Connects through SWbemLocator to root/cimv2 on the local machine, fetches the object at
  // objectPath, and calls the method with arguments converted by Args::Add. The result is reduced
  // with ResultToValue. Each Args outlives the Invoke that uses it, because all of them live until
  // the function returns.
  Result<Value> CallMethod(const std::string& objectPath, const std::string& method,
                           const std::vector<Value>& args) override {
    auto locator = CreateDispatch(L"WbemScripting.SWbemLocator");
    if (!locator) return Fail(locator.error());

    Args connectArgs;
    // An empty server name means the local machine.
    connectArgs.AddText("");
    connectArgs.AddText("root/cimv2");
    Variant servicesVar;
    if (auto s = Invoke(locator->get(), "ConnectServer", DISPATCH_METHOD, connectArgs.list(), servicesVar); !s)
      return Fail(s.error());
    auto services = TakeDispatch(servicesVar);
    if (!services) return Fail(services.error());

    Args getArgs;
    getArgs.AddText(objectPath);
    Variant objectVar;
    if (auto s = Invoke(services->get(), "Get", DISPATCH_METHOD, getArgs.list(), objectVar); !s)
      return Fail(s.error());
    auto object = TakeDispatch(objectVar);
    if (!object) return Fail(object.error());

    Args methodArgs;
    for (const Value& a : args)
      if (auto s = methodArgs.Add(a); !s) return Fail(s.error());
    Variant result;
    if (auto s = Invoke(object->get(), method, DISPATCH_METHOD, methodArgs.list(), result); !s)
      return Fail(s.error());
    return ResultToValue(result);
  }

  // Creates the shortcut object through WScript.Shell, sets TargetPath, Arguments and WindowStyle
  // with property writes, and writes the file with Save. Each step wraps its error with the step's
  // name.
  Status WriteShortcut(const std::string& shortcutPath, const std::string& targetPath,
                       const std::string& arguments) override {
    CLSID clsid;
    morvath::common::win::ComPtr<IUnknown> unknown;
    HRESULT hr = ole::CLSIDFromProgID(L"WScript.Shell", &clsid);
    if (SUCCEEDED(hr))
      hr = ole::CoCreateInstance(clsid, nullptr, CLSCTX_SERVER, IID_IUnknown, reinterpret_cast<void**>(unknown.put()));
    // One check covers both the ProgID lookup and the creation, because hr carries whichever one
    // failed first.
    if (FAILED(hr)) return Fail(Errorf("Failed to create shell object: %w", HresultError(hr)));
    morvath::common::win::ComPtr<IDispatch> shell;
    if (hr = unknown->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(shell.put())); FAILED(hr))
      return Fail(Errorf("Failed to query shell object: %w", HresultError(hr)));

    Args pathArg;
    pathArg.AddText(shortcutPath);
    Variant shortcutVar;
    if (auto s = Invoke(shell.get(), "CreateShortcut", DISPATCH_METHOD, pathArg.list(), shortcutVar); !s)
      return Fail(Errorf("Failed to create shortcut: %w", s.error()));
    auto shortcut = TakeDispatch(shortcutVar);
    if (!shortcut) return Fail(Errorf("Failed to create shortcut: %w", shortcut.error()));

    auto put = [&](std::string_view property, Args& value) {
      Variant ignored;
      return Invoke(shortcut->get(), property, DISPATCH_PROPERTYPUT, value.list(), ignored);
    };
    Args target;
    target.AddText(targetPath);
    if (auto s = put("TargetPath", target); !s) return Fail(Errorf("Failed to add shortcut target: %w", s.error()));
    Args args;
    args.AddText(arguments);
    if (auto s = put("Arguments", args); !s) return Fail(Errorf("Failed to add shortcut arguments: %w", s.error()));
    Args style;
    style.AddInt(7);  // minimised, not activated
    if (auto s = put("WindowStyle", style); !s)
      return Fail(Errorf("Failed to add shortcut window style: %w", s.error()));

    Args none;
    Variant ignored;
    if (auto s = Invoke(shortcut->get(), "Save", DISPATCH_METHOD, none.list(), ignored); !s)
      return Fail(Errorf("Failed to save shortcut: %w", s.error()));
    return Ok();
  }

  // Connects to the Task Scheduler on the local machine with the caller's credentials (four empty
  // arguments), then opens folderPath and lists its tasks. The tasks are walked through their
  // _NewEnum enumerator, collecting each task's Path in enumeration order.
  Result<std::vector<std::string>> ListScheduledTaskPaths(const std::string& folderPath) override {
    constexpr std::string_view kProgId = "Schedule.Service.1";
    CLSID clsid;
    if (HRESULT hr = ole::CLSIDFromProgID(L"Schedule.Service.1", &clsid); FAILED(hr))
      return Fail(Errorf("error getting '%s' class ID: %+v", kProgId,
                         morvath::common::syserror::SystemText(static_cast<uint32_t>(hr))));
    morvath::common::win::ComPtr<IUnknown> unknown;
    if (HRESULT hr = ole::CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown,
                                        reinterpret_cast<void**>(unknown.put()));
        FAILED(hr))
      return Fail(Errorf("error creating instance of '%s': %+v", kProgId,
                         morvath::common::syserror::SystemText(static_cast<uint32_t>(hr))));
    // A success code that gives no object still counts as a failure.
    if (!unknown) return Fail(Error("could not create ITaskService object"));
    morvath::common::win::ComPtr<IDispatch> service;
    if (HRESULT hr = unknown->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(service.put())); FAILED(hr))
      morvath::common::process::Panic(HresultText(hr));

    Args connectArgs;
    for (int i = 0; i < 4; ++i) connectArgs.AddText("");
    Variant ignored;
    if (auto s = Invoke(service.get(), "Connect", DISPATCH_METHOD, connectArgs.list(), ignored); !s)
      return Fail(Errorf("error connecting to Task Scheduler service: %+v", s.error()));

    Args folderArg;
    folderArg.AddText(folderPath);
    Variant folderVar;
    if (auto s = Invoke(service.get(), "GetFolder", DISPATCH_METHOD, folderArg.list(), folderVar); !s)
      return Fail(Errorf("error getting the root folder: %+v", s.error()));
    auto folder = TakeDispatch(folderVar);
    if (!folder) return Fail(Errorf("error getting the root folder: %+v", folder.error()));

    Args flags;
    flags.AddInt(0);  // hidden tasks are not listed
    Variant tasksVar;
    if (auto s = Invoke(folder->get(), "GetTasks", DISPATCH_METHOD, flags.list(), tasksVar); !s)
      return Fail(Errorf("error getting tasks of root folder: %+v", s.error()));
    auto tasks = TakeDispatch(tasksVar);
    if (!tasks) return Fail(Errorf("error getting tasks of root folder: %+v", tasks.error()));

    auto walkError = [](const Error& e) { return Errorf("error getting taskpath from task collection: %+v", e); };
    Args none;
    Variant enumVar;
    if (auto s = Invoke(tasks->get(), "_NewEnum", DISPATCH_PROPERTYGET, none.list(), enumVar); !s)
      return Fail(walkError(s.error()));
    // The enumerator may come as IUnknown or IDispatch. Both share punkVal's slot in the union, so
    // one QueryInterface covers both.
    if (enumVar->vt != VT_UNKNOWN && enumVar->vt != VT_DISPATCH)
      return Fail(walkError(Error("task collection gave no enumerator")));
    morvath::common::win::ComPtr<IEnumVARIANT> items;
    if (HRESULT hr = enumVar->punkVal->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(items.put()));
        FAILED(hr))
      return Fail(walkError(HresultError(hr)));

    std::vector<std::string> paths;
    for (;;) {
      Variant item;
      ULONG fetched = 0;
      HRESULT hr = items->Next(1, item.get(), &fetched);
      if (FAILED(hr)) return Fail(walkError(HresultError(hr)));
      // S_FALSE or nothing fetched marks the end of the collection.
      if (hr == S_FALSE || fetched == 0) break;
      // An item that is not an object still adds an empty path, so the list keeps one entry per
      // item.
      if (item->vt != VT_DISPATCH || !item->pdispVal) {
        paths.emplace_back();
        continue;
      }
      Variant path;
      if (auto s = Invoke(item->pdispVal, "Path", DISPATCH_PROPERTYGET, none.list(), path); !s)
        return Fail(walkError(s.error()));
      // A Path that is not text is recorded as empty.
      paths.push_back(path->vt == VT_BSTR ? FromBstr(path->bstrVal) : std::string());
    }
    return paths;
  }
};

}  // namespace

// Each call makes a new backend, but all backends share the process-wide query lock and the one
// OLE binding.
std::shared_ptr<Backend> NewSystemBackend() { return std::make_shared<SystemBackend>(); }

}  // namespace morvath::sys::wmi
