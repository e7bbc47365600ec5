// The one way to reach a system library that is not a Known DLL: loaded by its
// full path in the system folder, with whatever it loads in turn looked up
// there too, so that no file in the program's folder, the working folder or a
// folder of the search path can stand in for it.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "Types/error.h"

namespace morvath::common::win {

class SystemLibrary {
 public:
  // The library `fileName` (a bare name such as "powrprof.dll") of the system
  // folder. Each library is loaded at its first use and stays loaded until the
  // process ends, so that the functions bound from it never dangle; later
  // calls give the same library without loading it again.
  static Result<SystemLibrary> Load(std::string_view fileName);

  // A function of the library, typed by its declaration:
  // Get<decltype(::PowerEnumerate)>("PowerEnumerate").
  template <class Fn>
  Result<Fn*> Get(const char* name) const {
    static_assert(std::is_function_v<Fn>, "name the function's type, not a pointer to it");
    auto address = Address(name);
    if (!address) return Fail(address.error());
    return reinterpret_cast<Fn*>(*address);
  }

  // Fills one slot of a table of functions.
  template <class Fn>
  Status Bind(Fn*& slot, const char* name) const {
    auto fn = Get<Fn>(name);
    if (!fn) return Fail(fn.error());
    slot = *fn;
    return Ok();
  }

  // The full path the library was loaded from.
  const std::string& Path() const { return *path_; }
  HMODULE Module() const { return module_; }

 private:
  SystemLibrary(HMODULE module, const std::string* path) : module_(module), path_(path) {}
  Result<void*> Address(const char* name) const;

  HMODULE module_;            // owned by the process-wide table of loaded libraries
  const std::string* path_;  // likewise
};

// One function of one system library.
template <class Fn>
Result<Fn*> BindSystemFunction(std::string_view library, const char* name) {
  auto lib = SystemLibrary::Load(library);
  if (!lib) return Fail(lib.error());
  return lib->Get<Fn>(name);
}

}  // namespace morvath::common::win
