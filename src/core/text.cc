/*
 * Converts between the text forms used across the program: 64-bit values to and from lowercase
 * hex, UTF-32 to and from strictly checked UTF-8, splitting on separator characters, wall-clock
 * reads, and day counts to calendar dates. The string forms of the UTF conversions size a buffer
 * for the worst case and cut it to the count that the buffer forms return. The buffer forms work
 * one code point at a time, through EncodeUtf8 in one direction and an inline decoder in the
 * other. Every failure is thrown as an Error.
 */
#include "core/text.h"


#include <chrono>
#include <cstring>

#include "core/error.h"

namespace OST {

std::string HexToString(uint64_t value, bool prefix) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char digits[16];
  int n = 0;
  // Digits are collected least significant first and emitted in reverse. The 16 slots hold the 16
  // nibbles of the largest value, and the do loop writes one digit even for 0.
  do {
    digits[n++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  // Pads a single digit to two. The padding zero is written last, so it comes out first: 5 gives
  // "05" and 0 gives "00".
  if (n < 2) digits[n++] = '0';
  std::string out = prefix ? "0x" : "";
  while (n > 0) out += digits[--n];
  return out;
}

uint64_t HexFromString(std::string_view text) {
  std::string_view digits = text;
  // Only a lowercase "0x" is stripped, so "0X1" fails on the 'X' as an invalid digit.
  if (digits.size() >= 2 && digits[0] == '0' && digits[1] == 'x') digits.remove_prefix(2);
  uint64_t value = 0;
  for (char c : digits) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      OST_THROW(Error(E_INVAL, "Hex value is invalid").Add("hex", text));
    }
    // The check comes before the shift: any set bit among the top four would be lost by one more
    // digit. Up to 16 significant digits are accepted, and leading zeros never trip it.
    if ((value >> 60) != 0) OST_THROW(Error(E_OVER, "Hex constant is too large").Add("hex", text));
    value = (value << 4) | digit;
  }
  return value;
}

// Picks the shortest form by range: one byte below 0x80, two below 0x800, three below 0x10000 and
// four up to 0x10FFFF. Example: 0xE9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
int EncodeUtf8(char32_t cp, char* out) {
  const auto put = [out](int i, unsigned byte) { out[i] = static_cast<char>(byte); };
  if (cp < 0x80) {
    put(0, cp);
    return 1;
  }
  if (cp < 0x800) {
    put(0, 0xC0 | (cp >> 6));
    put(1, 0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    // Only the three-byte range can hold surrogates, so the check sits in this branch alone.
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      OST_THROW(Error(E_INVAL, "Could not convert invalid symbols from range [0xD800,0xDFFF] to UTF-8"));
    }
    put(0, 0xE0 | (cp >> 12));
    put(1, 0x80 | ((cp >> 6) & 0x3F));
    put(2, 0x80 | (cp & 0x3F));
    return 3;
  }
  if (cp <= 0x10FFFF) {
    put(0, 0xF0 | (cp >> 18));
    put(1, 0x80 | ((cp >> 12) & 0x3F));
    put(2, 0x80 | ((cp >> 6) & 0x3F));
    put(3, 0x80 | (cp & 0x3F));
    return 4;
  }
  OST_THROW(Error(E_INVAL, "Could not convert UTF-32 code beyond 0x10FFFF to UTF-8"));
}

size_t convertUtf32ToUtf8(const char32_t* source, size_t count, char* destination, size_t capacity) {
  size_t out = 0;
  for (size_t i = 0; i < count; ++i) {
    char bytes[kUtf8MaxBytes];
    const size_t n = static_cast<size_t>(EncodeUtf8(source[i], bytes));
    // out never exceeds capacity, so the subtraction cannot wrap. The code point is encoded
    // locally first, so a full destination never receives a partial sequence.
    if (capacity - out < n) OST_THROW(Error(E_NOSPC, "Destination buffer is full"));
    std::memcpy(destination + out, bytes, n);
    out += n;
  }
  return out;
}

size_t convertUtf8ToUtf32(const char* source, size_t length, char32_t* destination, size_t capacity) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(source);
  size_t out = 0;
  size_t i = 0;
  while (i < length) {
    const unsigned lead = bytes[i];
    size_t extra;
    char32_t cp;
    // The lead byte gives the number of continuation bytes and its own payload bits. Stray
    // continuation bytes 0x80..0xBF and leads 0xF8..0xFF fall to the error.
    if (lead < 0x80) {
      extra = 0;
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      cp = lead & 0x07;
    } else {
      OST_THROW(Error(E_INVAL, "Could not convert invalid UTF-8 sequence to UTF-32"));
    }
    // Written as length - i - 1 because i < length, so nothing wraps. Example: a lone 0xE2 as the
    // last byte needs 2 more bytes, has 0 and fails.
    if (length - i - 1 < extra) OST_THROW(Error(E_INVAL, "Could not convert invalid UTF-8 sequence to UTF-32"));
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned next = bytes[i + k];
      if ((next & 0xC0) != 0x80) OST_THROW(Error(E_INVAL, "Could not convert invalid UTF-8 sequence to UTF-32"));
      cp = (cp << 6) | (next & 0x3F);
    }
    // Four-byte leads from 0xF5 up can carry values past 0x10FFFF, and those end here.
    if (cp > 0x10FFFF) OST_THROW(Error(E_INVAL, "Could not convert UTF-8 code beyond 0x10FFFF to UTF-32"));
    // Each code point has one form only: a longer one (C0 AF for '/') would
    // let two byte strings name the same thing. Surrogates are no code
    // points of their own.
    static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    // The table is indexed by the number of continuation bytes: C0 AF decodes to 0x2F, which is
    // below 0x80 and is refused.
    if (cp < kSmallest[extra] || (cp >= 0xD800 && cp <= 0xDFFF)) {
      OST_THROW(Error(E_INVAL, "Could not convert invalid UTF-8 sequence to UTF-32"));
    }
    if (out >= capacity) OST_THROW(Error(E_NOSPC, "Destination buffer is full"));
    destination[out++] = cp;
    i += extra + 1;
  }
  return out;
}

std::string string32to8(std::u32string_view text) try {
  // Four bytes per code point is the most EncodeUtf8 writes, so the buffer form cannot run out
  // here. The string is then cut to the bytes written.
  std::string out(text.size() * 4, '\0');
  out.resize(convertUtf32ToUtf8(text.data(), text.size(), out.data(), out.size()));
  return out;
}
OST_TRAIL

std::u32string string8to32(std::string_view text) try {
  // Each code point takes at least one byte, so text.size() code points always suffice.
  std::u32string out(text.size(), U'\0');
  out.resize(convertUtf8ToUtf32(text.data(), text.size(), out.data(), out.size()));
  return out;
}
OST_TRAIL

std::vector<std::string> SplitString(std::string_view text, std::string_view separators) {
  // Every separator closes a piece, so n separators give n + 1 pieces. "a,,b" split on "," gives
  // "a", "", "b", and "" gives one empty piece.
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t cut = text.find_first_of(separators, start);
    if (cut == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, cut - start));
    start = cut + 1;
  }
}

// Both coarser clocks derive from the microsecond reading, truncated by integer division.
UnixTime CurrentTime() { return UnixTime(CurrentTimeUs() / 1000000); }

int64_t CurrentTimeMs() { return CurrentTimeUs() / 1000; }

int64_t CurrentTimeUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

void DaysToDate(int64_t days, int& year, int& month, int& day) {
  // Civil-from-days on the proleptic Gregorian calendar, in 400-year eras
  // counted from 0000-03-01.
  const int64_t z = days + 719468;
  // Floor division, so that days before 0000-03-01 land in a negative era instead of era 0.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t dayOfEra = z - era * 146097;
  // Trace for days 0: z = 719468, era 4, dayOfEra 135080, yearOfEra (135080 - 92 + 3 - 0) / 365 =
  // 369, dayOfYear 306, mp 10, d 0, m 1. The result is year 369 + 1600 + 1 = 1970, month 0, day 0.
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t mp = (5 * dayOfYear + 2) / 153;  // month counted from March
  const int64_t d = dayOfYear - (153 * mp + 2) / 5;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;  // 1..12
  year = static_cast<int>(yearOfEra + era * 400 + (m <= 2 ? 1 : 0));
  // Month and day leave here counted from 0, so January is 0 and the first day of a month is 0.
  month = static_cast<int>(m - 1);
  day = static_cast<int>(d);
}

}  // namespace OST
