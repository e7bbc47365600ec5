// Text decoding: files of unknown encoding, the UTF-8/UTF-16 conversions, and
// the WMI date-time text of the boot time.
#include "Agent/stage/ipconflict.h"
#include "Common/fs/text_decode.h"
#include "Common/text/utf.h"
#include "fuzz.h"

using namespace morvath;
namespace fs = morvath::common::fs;
namespace text = morvath::common::text;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::AsText(data, size);

  if (auto boot = morvath::agent::stage::BootTimeForQuery(bytes)) {
    fuzz::Check(boot->size() == 25 && boot->ends_with("-000") && (*boot)[14] == '.', "a boot time has the query's form");
  }

  fuzz::Check(text::IsValidUtf8(fs::DecodeToUtf8(bytes)), "decoded text is UTF-8");
  fuzz::Check(text::IsValidUtf8(text::Utf16ToUtf8Lossy(text::Utf8ToUtf16Lossy(bytes))), "lossy conversions give UTF-8");

  // Strict conversions must accept exactly the valid UTF-8 and return it unchanged through UTF-16;
  // invalid input must be refused.
  if (text::IsValidUtf8(bytes)) {
    auto wide = text::Utf8ToUtf16(bytes);
    fuzz::Check(wide.has_value(), "valid UTF-8 converts to UTF-16");
    if (wide) {
      auto back = text::Utf16ToUtf8(*wide);
      fuzz::Check(back.has_value() && *back == bytes, "UTF-8 round-trips through UTF-16");
    }
  } else {
    fuzz::Check(!text::Utf8ToUtf16(bytes).has_value(), "invalid UTF-8 is refused");
  }

  // The same bytes are read as little-endian UTF-16 units, and an odd last byte is dropped. Five
  // bytes give two units, built from bytes 0–1 and 2–3.
  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  fuzz::Check(text::IsValidUtf8(text::Utf16ToUtf8Lossy(units)), "lossy UTF-16 gives UTF-8");
  // The strict UTF-16 conversion may refuse, for example on an unpaired surrogate; it is checked
  // for a round trip only when it accepts.
  if (auto strict = text::Utf16ToUtf8(units)) {
    auto back = text::Utf8ToUtf16(*strict);
    fuzz::Check(back.has_value() && *back == units, "UTF-16 round-trips through UTF-8");
  }
  return 0;
}
