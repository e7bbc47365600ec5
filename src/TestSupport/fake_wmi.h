// WMI test doubles. FakeWmiBackend stands in for Windows under
// morvath::sys::wmi::StandardProvider: queries are answered with scripted rows per class and
// namespace, method calls, shortcuts and task listings are recorded, and every
// step takes scripted failures through CallRecorder, by the operation names of
// the interface ("Query", "CallMethod", "WriteShortcut", "ListScheduledTaskPaths"). FakeWmiProvider is a StandardProvider over such a
// backend, so the provider's own logic (query texts, primary adapter rule,
// messages) runs exactly as in production.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sys/wmi/provider.h"
#include "TestSupport/call_recorder.h"
#include "Types/error.h"
#include "Types/record.h"
#include "Types/value.h"

namespace morvath::testing {

// A record as the result object a query would give (property name -> value).
template <Record T>
Value WmiRow(const T& rec) {
  return morvath::common::record::ToValue(rec);
}
template <Record T>
std::vector<Value> WmiRows(const std::vector<T>& recs) {
  std::vector<Value> rows;
  for (const auto& r : recs) rows.push_back(WmiRow(r));
  return rows;
}

class FakeWmiBackend : public morvath::sys::wmi::Backend, public CallRecorder {
 public:
  struct QueryCall {
    std::string wql;
    std::vector<std::string> connectArgs;
  };
  struct MethodCall {
    std::string objectPath;
    std::string method;
    std::vector<Value> args;
    bool comInitialized = false;  // whether COM was up during the call
  };
  struct ShortcutCall {
    std::string path;
    std::string target;
    std::string arguments;
    bool comInitialized = false;
  };

  // The rows a query FROM `className` in namespace `ns` ("" = the default
  // one) gives. Class and namespace match without regard to case; an
  // unscripted class gives no rows. Rows replace a failure scripted by
  // FailQuery for the class, as a failure replaces the rows.
  void SetRows(std::string_view className, std::vector<Value> rows, std::string_view ns = "");
  template <::morvath::Record T>
  void SetRecords(const std::vector<T>& recs, std::string_view ns = "") {
    SetRows(T::kWmiClass, WmiRows(recs), ns);
  }
  // The queries of one class in one namespace fail: FailOperationOn("Query")
  // with the fake's key for the class, a query's first recorded argument.
  void FailQuery(std::string_view className, Error err, std::string_view ns = "");
  static std::string QueryKey(std::string_view className, std::string_view ns = "");
  // Asked first for every query (the WQL text and the namespace as given):
  // an answer, or nullopt to fall through to the scripted rows. Lets a test
  // answer from a model that changes as the code under test acts (a WHERE
  // clause, a partition that appears). Called without the fake's lock held.
  using QueryHandler =
      std::function<std::optional<Result<std::vector<Value>>>(const std::string& wql, const std::string& ns)>;
  void SetQueryHandler(QueryHandler handler);
  std::vector<QueryCall> Queries() const;

  // COM start-up: what the next InitializeCom calls report.
  void SetComInit(morvath::sys::wmi::ComInit init);
  int InitializeCalls() const;
  int UninitializeCalls() const;

  // What CallMethod gives (default: ReturnValue 0).
  void SetMethodResult(Value result);
  std::vector<MethodCall> Methods() const;

  std::vector<ShortcutCall> Shortcuts() const;

  void SetTaskPaths(std::string folder, std::vector<std::string> paths);
  std::vector<std::string> TaskFolders() const;

  Result<std::vector<Value>> Query(const std::string& wql, const std::vector<std::string>& connectArgs) override;
  morvath::sys::wmi::ComInit InitializeCom() override;
  void UninitializeCom() override;
  Result<Value> CallMethod(const std::string& objectPath, const std::string& method,
                           const std::vector<Value>& args) override;
  Status WriteShortcut(const std::string& shortcutPath, const std::string& targetPath,
                       const std::string& arguments) override;
  Result<std::vector<std::string>> ListScheduledTaskPaths(const std::string& folderPath) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Value>> answers_;
  QueryHandler handler_;
  std::vector<QueryCall> queries_;
  morvath::sys::wmi::ComInit init_;
  int initCalls_ = 0;
  int uninitCalls_ = 0;
  int comDepth_ = 0;
  Value methodResult_ = Value::Uint(0);
  std::vector<MethodCall> methods_;
  std::vector<ShortcutCall> shortcuts_;
  std::map<std::string, std::vector<std::string>> taskPaths_;
  std::vector<std::string> taskFolders_;
};

class FakeWmiProvider : public morvath::sys::wmi::StandardProvider {
 public:
  FakeWmiProvider() : FakeWmiProvider(std::make_shared<FakeWmiBackend>()) {}
  FakeWmiBackend& Backend() { return *backend_; }

 private:
  explicit FakeWmiProvider(std::shared_ptr<FakeWmiBackend> b) : morvath::sys::wmi::StandardProvider(b), backend_(std::move(b)) {}
  std::shared_ptr<FakeWmiBackend> backend_;
};

}  // namespace morvath::testing
