#include "protocol/utf8.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;
using lab::proto::clean_for_log;
using lab::proto::trim_unicode_ws;
using lab::proto::utf8_char_count;
using lab::proto::utf8_sanitize;
using lab::proto::utf8_truncate_chars;
using lab::proto::utf8_valid;

// "ខ្មែរ": five Khmer characters, three bytes each.
constexpr std::string_view KHMER = "\u1781\u17D2\u1798\u17C2\u179A";

struct DecodeCase {
  const char* name;
  std::string_view bytes;
  std::size_t chars;
  std::string_view sanitized;
};

// Each ill-formed maximal subpart is one character and one U+FFFD.
const DecodeCase DECODE_CASES[] = {
    {"empty", ""sv, 0, ""sv},
    {"ascii", "abc"sv, 3, "abc"sv},
    {"two_byte", "\u00E9"sv, 1, "\u00E9"sv},
    {"four_byte", "\U0001F600"sv, 1, "\U0001F600"sv},
    {"khmer", KHMER, 5, KHMER},
    {"nul_is_a_character", "a\0b"sv, 3, "a\0b"sv},
    {"lone_continuation", "\x80"sv, 1, "\uFFFD"sv},
    {"invalid_lead", "\xFF"sv, 1, "\uFFFD"sv},
    {"overlong_two_byte", "\xC0\xAF"sv, 2, "\uFFFD\uFFFD"sv},
    {"truncated_at_end", "a\xE2\x82"sv, 2, "a\uFFFD"sv},
    {"truncated_before_ascii",
     "\xE2\x82"
     "A"sv,
     2,
     "\uFFFD"
     "A"sv},
    {"overlong_four_byte", "\xF0\x80\x80\x80"sv, 4, "\uFFFD\uFFFD\uFFFD\uFFFD"sv},
    {"surrogate", "\xED\xA0\x80"sv, 3, "\uFFFD\uFFFD\uFFFD"sv},
    {"above_max", "\xF4\x90\x80\x80"sv, 4, "\uFFFD\uFFFD\uFFFD\uFFFD"sv},
    {"max_scalar", "\xF4\x8F\xBF\xBF"sv, 1, "\xF4\x8F\xBF\xBF"sv},
    // The mixed example of the Unicode standard's U+FFFD practice.
    {"mixed", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"sv, 10,
     "a\uFFFD\uFFFD\uFFFD"
     "b\uFFFD"
     "c\uFFFD\uFFFD"
     "d"sv},
};

TEST(Utf8, CountsAndSanitizesByScalarValue) {
  for (const auto& c : DECODE_CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_char_count(c.bytes), c.chars);
    EXPECT_EQ(utf8_sanitize(c.bytes), c.sanitized);
    EXPECT_EQ(utf8_valid(c.bytes), c.bytes == c.sanitized);
  }
}

TEST(Utf8, TruncatesWithoutSplittingASequence) {
  const std::string text = std::string("a\u00E9\U0001F600") + std::string(KHMER);
  struct Case {
    std::size_t max;
    std::string_view expected;
  };
  const Case cases[] = {
      {0, ""sv},
      {1, "a"sv},
      {2, "a\u00E9"sv},
      {3, "a\u00E9\U0001F600"sv},
      {4, "a\u00E9\U0001F600\u1781"sv},
      {8, text},
      {100, text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    EXPECT_EQ(utf8_truncate_chars(text, c.max), c.expected);
  }
  // An ill-formed subpart counts as one character and is kept whole.
  EXPECT_EQ(utf8_truncate_chars("\xE2\x82"
                                "A"sv,
                                1),
            "\xE2\x82"sv);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"empty", ""sv, ""sv},
      {"all_space", " \t\r\n\v\f"sv, ""sv},
      {"ascii_ends", "  a b  "sv, "a b"sv},
      {"no_break_and_ideographic", "\u00A0\u3000note\u3000\u00A0"sv, "note"sv},
      {"ogham_nel_separators", "\u1680\u0085x\u2028\u2029\u202F\u205F"sv, "x"sv},
      {"en_quad_to_hair_space", "\u2000\u200Ax\u2005"sv, "x"sv},
      {"zero_width_space_is_not_white", "\u200Bx\u200B"sv, "\u200Bx\u200B"sv},
      {"khmer_inner_space_kept", " \u1781 \u1798 "sv, "\u1781 \u1798"sv},
      // A raw 0x85 byte is ill-formed, not NEL.
      {"bare_0x85_byte",
       "\x85"
       "a"sv,
       "\x85"
       "a"sv},
      {"ill_formed_tail_stops_trim", "a \xC2"sv, "a \xC2"sv},
      {"continuation_before_space", "\xA0 "sv, "\xA0"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_unicode_ws(c.in), c.out);
  }
}

TEST(Utf8, CleansTextForOneLogLine) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain", "lab 3"sv, "lab 3"sv},
      {"khmer_and_accents_stay", "\u1781\u17D2\u1798\u17C2\u179A caf\u00E9"sv,
       "\u1781\u17D2\u1798\u17C2\u179A caf\u00E9"sv},
      {"line_breaks", "a\nb\r\nc"sv, "a\\nb\\r\\nc"sv},
      {"tab", "a\tb"sv, "a\\tb"sv},
      {"terminal_escape", "\x1B[2Jx"sv, "\\u{1b}[2Jx"sv},
      {"nul", "a\0b"sv, "a\\u{0}b"sv},
      {"del", "\x7F"sv, "\\u{7f}"sv},
      {"c1_next_line_and_csi", "\u0085\u009B"sv, "\\u{85}\\u{9b}"sv},
      {"unicode_line_separators", "a\u2028b\u2029"sv, "a\\u{2028}b\\u{2029}"sv},
      {"bidi_embeddings_and_overrides", "\u202A\u202B\u202C\u202D\u202E"sv,
       "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}"sv},
      {"bidi_isolates", "x\u2066\u2067\u2068\u2069y"sv, "x\\u{2066}\\u{2067}\\u{2068}\\u{2069}y"sv},
      {"bidi_marks_next_to_them_stay", "\u2029\u202F\u2065\u206A"sv,
       "\\u{2029}\u202F\u2065\u206A"sv},
      {"ill_formed", "a\xFF\xE2\x82"sv, "a\uFFFD\uFFFD"sv},
      {"backslash_unchanged", "C:\\x"sv, "C:\\x"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_for_log(c.in), c.out);
  }
}

// Random byte strings, weighted towards UTF-8 lead and continuation bytes:
// counting, cutting, replacing and cleaning must agree on every input.
TEST(Utf8, HelpersAgreeOnArbitraryBytes) {
  std::mt19937 rng(20240501);
  const unsigned char pool[] = {'a',  ' ',  '\n', 0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                0xA0, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF,
                                0xF0, 0xF4, 0xF5, 0xFF, 0x85, 0xA0, 0xE3, 0x80, 0x80};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pool) - 1);
  std::uniform_int_distribution<std::size_t> len(0, 24);
  for (int round = 0; round < 5000; ++round) {
    std::string bytes;
    for (std::size_t i = len(rng); i > 0; --i) bytes.push_back(static_cast<char>(pool[pick(rng)]));
    SCOPED_TRACE(testing::PrintToString(bytes));

    const std::size_t chars = utf8_char_count(bytes);
    const std::string sanitized = utf8_sanitize(bytes);
    ASSERT_TRUE(utf8_valid(sanitized));
    ASSERT_EQ(utf8_char_count(sanitized), chars);
    ASSERT_EQ(utf8_valid(bytes), sanitized == bytes);

    for (std::size_t n = 0; n <= chars + 1; ++n) {
      const std::string_view cut = utf8_truncate_chars(bytes, n);
      ASSERT_TRUE(std::string_view(bytes).starts_with(cut));
      ASSERT_EQ(utf8_char_count(cut), std::min(n, chars));
      // Cutting the clean text gives the clean form of the cut bytes.
      ASSERT_EQ(utf8_sanitize(cut), utf8_truncate_chars(sanitized, n));
    }

    const std::string trimmed(trim_unicode_ws(bytes));
    ASSERT_TRUE(std::string_view(bytes).find(trimmed) != std::string_view::npos);
    ASSERT_EQ(trim_unicode_ws(trimmed), trimmed);

    const std::string clean = clean_for_log(bytes);
    ASSERT_TRUE(utf8_valid(clean));
    for (const char c : clean) {
      const auto b = static_cast<unsigned char>(c);
      ASSERT_FALSE(b < 0x20 || b == 0x7F) << "control byte " << int{b};
    }
    ASSERT_EQ(clean.find("\u0085"), std::string::npos);
  }
}

}  // namespace
