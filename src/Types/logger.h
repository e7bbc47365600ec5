// The agent's logging interface. Every form funnels into Write; the
// unformatted forms join their values like a plain print (a blank between two
// values only when neither is a text), the ...f forms take a printf-style
// format (see Types/format.h). Error and Critical record the caller's
// source location in telemetry, so they capture it at the call site. A
// critical line ends the process: every implementation's Write ends it with
// exit code 1 once the line is written (through the process stop, so tests
// can catch it).
#pragma once

#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>

#include "Types/error.h"
#include "Types/format.h"

namespace morvath::types {
class AclManager;
}

namespace morvath::types {

class FileSystem;

enum class LogKind { kBench, kClientError, kConsole, kCritical, kError, kInfo, kWarn };

namespace logdetail {

struct Piece {
  std::string text;
  bool isText = false;
};

template <class T>
Piece MakePiece(const T& v) {
  return Piece{ToText(v), fmtdetail::StringLike<T>};
}

template <class... A>
std::string JoinPrint(const A&... args) {
  const Piece pieces[] = {MakePiece(args)..., Piece{}};
  std::string out;
  for (size_t i = 0; i < sizeof...(A); ++i) {
    if (i > 0 && !pieces[i - 1].isText && !pieces[i].isText) out += ' ';
    out += pieces[i].text;
  }
  return out;
}

// The first argument of an unformatted Error/Critical call; its converting
// constructor captures the caller's location.
struct Located {
  template <class T>
  Located(const T& v, std::source_location l = std::source_location::current())  // NOLINT: implicit on purpose
      : piece(MakePiece(v)), where(l) {}
  Piece piece;
  std::source_location where;
};

// The format of an Errorf/Criticalf call, with the caller's location.
struct LocatedFormat {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  LocatedFormat(const S& f, std::source_location l = std::source_location::current())  // NOLINT
      : format(f), where(l) {}
  std::string_view format;
  std::source_location where;
};

template <class... A>
std::string JoinAfter(const Piece& first, const A&... rest) {
  if constexpr (sizeof...(A) == 0) {
    return first.text;
  } else {
    const Piece pieces[] = {MakePiece(rest)...};
    std::string out = first.text;
    const Piece* prev = &first;
    for (const Piece& p : pieces) {
      if (!prev->isText && !p.isText) out += ' ';
      out += p.text;
      prev = &p;
    }
    return out;
  }
}

}  // namespace logdetail

class Logger {
 public:
  virtual ~Logger() = default;

  // One entry: `where` is the source location of the statement that logged.
  // For kCritical it does not return.
  virtual void Write(LogKind kind, std::string_view message, const std::source_location& where) = 0;
  // Releases the four log files; from then on every level goes to standard output.
  virtual Status CloseFiles(FileSystem& fs) = 0;
  // Creates the log folder and the four files where missing and attaches them.
  virtual Status Initialize(FileSystem& fs, types::AclManager* acl) = 0;

  template <class... A>
  void Bench(const A&... a) { WriteJoined(LogKind::kBench, a...); }
  template <class... A>
  void Benchf(std::string_view f, const A&... a) { Write(LogKind::kBench, Sprintf(f, a...), {}); }
  template <class... A>
  void ClientError(const A&... a) { WriteJoined(LogKind::kClientError, a...); }
  template <class... A>
  void ClientErrorf(std::string_view f, const A&... a) { Write(LogKind::kClientError, Sprintf(f, a...), {}); }
  template <class... A>
  void Console(const A&... a) { WriteJoined(LogKind::kConsole, a...); }
  template <class... A>
  void Consolef(std::string_view f, const A&... a) { Write(LogKind::kConsole, Sprintf(f, a...), {}); }
  template <class... A>
  [[noreturn]] void Critical(logdetail::Located first, const A&... rest) {
    Write(LogKind::kCritical, logdetail::JoinAfter(first.piece, rest...), first.where);
    std::abort();  // reached only through a Write that broke its promise
  }
  template <class... A>
  [[noreturn]] void Criticalf(logdetail::LocatedFormat f, const A&... a) {
    Write(LogKind::kCritical, Sprintf(f.format, a...), f.where);
    std::abort();  // reached only through a Write that broke its promise
  }
  template <class... A>
  void Error(logdetail::Located first, const A&... rest) {
    Write(LogKind::kError, logdetail::JoinAfter(first.piece, rest...), first.where);
  }
  template <class... A>
  void Errorf(logdetail::LocatedFormat f, const A&... a) { Write(LogKind::kError, Sprintf(f.format, a...), f.where); }
  template <class... A>
  void Info(const A&... a) { WriteJoined(LogKind::kInfo, a...); }
  template <class... A>
  void Infof(std::string_view f, const A&... a) { Write(LogKind::kInfo, Sprintf(f, a...), {}); }
  template <class... A>
  void Warn(const A&... a) { WriteJoined(LogKind::kWarn, a...); }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) { Write(LogKind::kWarn, Sprintf(f, a...), {}); }

 private:
  // A line of one text is that text: it goes to Write as it stands, without
  // a copy, since a log call costs the caller the time of its line.
  template <class... A>
  void WriteJoined(LogKind kind, const A&... a) {
    if constexpr (sizeof...(A) == 1 && (fmtdetail::StringLike<A> && ...)) {
      Write(kind, std::string_view(a...), {});
    } else {
      Write(kind, logdetail::JoinPrint(a...), {});
    }
  }
};

}  // namespace morvath::types
