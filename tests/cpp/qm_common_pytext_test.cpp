// Expected values are what CPython 3.12 gives for the same input.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "qm_common/errors.hpp"
#include "qm_common/pytext.hpp"

using namespace qm;
namespace t = qm::text;
using Strings = std::vector<std::string>;

namespace {
// U+FFFD, the replacement character, as UTF-8 bytes.
const std::string kFFFD = "\xEF\xBF\xBD";
std::string r(int n) {   // n replacement characters
    std::string s;
    for (int i = 0; i < n; ++i) s += kFFFD;
    return s;
}
}  // namespace

// --- UTF-8 ----------------------------------------------------------------

TEST(Utf8, DecodeReplacesEachMaximalSubpart) {
    // Some literals are split after a hex escape, as in "a\x80" "b", because b is a hex digit and
    // would otherwise be read as part of the escape.
    struct Case { std::string in, out; };
    // A broken sequence gives one mark for the longest prefix that could still have become a
    // character. F0 9F 98 is such a prefix, so it gives one. After E0 the byte 80 is not allowed,
    // so E0 and both 80 bytes give a mark each, three in all. In E1 80 E1 80 80 the second E1 cuts
    // off the first pair, and decoding must resume at that byte to keep the whole character that
    // follows.
    const Case cases[] = {
        {"plain é 😀", "plain é 😀"},
        {"a\x80" "b", "a" + r(1) + "b"},
        {"\xC0\xAF", r(2)},                       // overlong lead bytes are never valid
        {"\xE0\x80\x80", r(3)},                   // overlong three-byte form
        {"\xED\xA0\x80", r(3)},                   // UTF-8 encoded surrogate U+D800
        {"\xED\xBF\xBF" "x", r(3) + "x"},
        {"\xF0\x9F\x98", r(1)},                   // truncated four-byte sequence: one
        {"\xF0\x9F\x98" "a", r(1) + "a"},
        {"\xE2\x82" "a", r(1) + "a"},
        {"\xF4\x90\x80\x80", r(4)},               // above U+10FFFF
        {"\xF5\x80", r(2)},
        {"\xFF\xFE", r(2)},
        {"\xE1\x80\xE1\x80\x80", r(1) + "\xE1\x80\x80"},
        {"\xC3", r(1)},
        {"abcdefgh\x80" "ijklmnopqrs\xFF", "abcdefgh" + r(1) + "ijklmnopqrs" + r(1)},   // past whole ASCII words
        {"0123456789é\xE2\x82", "0123456789é" + r(1)},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(t::decode_utf8(c.in), c.out) << t::repr(c.in);
        // Whatever came in, the decoded text must be valid, so later code can rely on it.
        EXPECT_TRUE(t::valid_utf8(t::decode_utf8(c.in)));
    }
}

TEST(Utf8, Validity) {
    EXPECT_TRUE(t::valid_utf8(""));
    // The last four bytes are U+10FFFF, the highest code point. F4 90 80 80 in the list below is
    // the one just after it.
    EXPECT_TRUE(t::valid_utf8("é€😀\xF4\x8F\xBF\xBF"));
    for (std::string bad : {"\x80", "\xED\xA0\x80", "\xC0\x80", "\xF4\x90\x80\x80", "\xE2\x82"})
        EXPECT_FALSE(t::valid_utf8(bad)) << t::repr(bad);
}

TEST(Utf8, CodePointsNotBytes) {
    EXPECT_EQ(t::length("aé€😀"), 4u);
    EXPECT_EQ(t::to_u32("aé😀"), (std::u32string{U'a', U'é', U'😀'}));
    EXPECT_EQ(t::from_u32(U"aé😀"), "aé😀");
    // The sample has 5 code points in 11 bytes, so positions 1 to 3 cover bytes 1 to 6. Negative
    // positions count from the end, making -2 position 3. Positions out of range are clamped, and
    // a start past the end gives an empty string.
    EXPECT_EQ(t::slice("aé€😀b", 1, 3), "é€");
    EXPECT_EQ(t::slice("aé€😀b", -2), "😀b");
    EXPECT_EQ(t::slice("aé€😀b", 1, -1), "é€😀");
    EXPECT_EQ(t::slice("aé€😀b", -100, 100), "aé€😀b");
    EXPECT_EQ(t::slice("aé€😀b", 3, 1), "");
    EXPECT_EQ(t::slice("aé€😀b", 9), "");
    EXPECT_EQ(t::last("aé€😀b", 2), "😀b");
    EXPECT_EQ(t::last("aé", 5), "aé");
    // Zero needs care: passed on as slice(s, -0) it would mean position 0 and return the whole
    // text.
    EXPECT_EQ(t::last("aé", 0), "");
    EXPECT_EQ(t::first("aé€😀b", 3), "aé€");
    EXPECT_EQ(t::first("aé€😀b", 4), "aé€😀");
    EXPECT_EQ(t::first("aé", 5), "aé");
    EXPECT_EQ(t::first("aé", 0), "");
    EXPECT_EQ(t::first("\xff\xfe" "a", 2), "\xff\xfe");   // a byte that does not decode is one
}

// --- str methods ----------------------------------------------------------

TEST(StrMethods, IsSpace) {
    // Python's set is wider than the C locale's isspace: it adds the separators \x1c to \x1f,
    // U+0085, the no-break space and the Unicode spaces.
    for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\x1c', U'\x1f', U'\x85', U'\xa0',
                       U'\u1680', U'\u2000', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'})
        EXPECT_TRUE(t::is_space(c)) << unsigned(c);
    // The zero width space, the byte order mark and U+180E look blank or invisible but do not
    // count as whitespace, so strip and split_ws keep them in the text.
    for (char32_t c : {U'a', U'\0', U'\x1b', U'\u200b', U'\ufeff', U'\u180e', U'_'})
        EXPECT_FALSE(t::is_space(c)) << unsigned(c);
}

TEST(StrMethods, Strip) {
    // U+0085 and U+00A0 take two bytes each here, so the right end has to be walked by whole code
    // points.
    EXPECT_EQ(t::strip("\u3000 \t a b \xc2\x85\xc2\xa0\n"), "a b");
    EXPECT_EQ(t::lstrip("  a  "), "a  ");
    EXPECT_EQ(t::rstrip("  a  "), "  a");
    EXPECT_EQ(t::strip(" \u200b "), "\u200b");
    EXPECT_EQ(t::strip("   "), "");
    // The second argument is a set of characters, not a prefix or suffix: "éa" on the left and
    // "aé" on the right both go, in either order. An empty set strips nothing.
    EXPECT_EQ(t::strip_chars("éaxyaé", "aé"), "xy");
    EXPECT_EQ(t::lstrip_chars("/srv/app/", "/"), "srv/app/");
    EXPECT_EQ(t::rstrip_chars("/srv/app//", "/"), "/srv/app");
    EXPECT_EQ(t::strip_chars("xx", ""), "xx");
    // Chars count as code points: "é" must not strip the first byte of "è".
    EXPECT_EQ(t::strip_chars("èa", "é"), "èa");
}

TEST(StrMethods, Lower) {
    struct Case { std::string in, out; };
    // Capital sigma depends on its neighbours. It becomes ς when a cased letter comes before it
    // and none follows, looking past combining marks and apostrophes on the way. So "AΣ." ends in
    // ς, "AΣB" has a letter after it and gives σ, and in "1Σ" the digit is not a cased letter,
    // which gives σ too. The byte length can change as well: ẞ takes three bytes and ß two.
    const Case cases[] = {
        {"HeLLo", "hello"},
        {"ÀÉÎ ÿ", "àéî ÿ"},
        {"İx", "i\u0307x"},          // the one mapping to two code points
        {"ǅẞⅫ𐐀", "ǆßⅻ𐐨"},
        {"Σ", "σ"},
        {"ΟΔΟΣ ΟΔΟΣ", "οδος οδος"},   // final sigma at each word end
        {"AΣ.", "aς."},
        {"AΣB", "aσb"},
        {"A\u0301Σ", "a\u0301ς"},    // a combining mark before is skipped
        {"AΣ\u0301", "aς\u0301"},
        {"A'Σ", "a'ς"},
        {"1Σ", "1σ"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(t::lower(c.in), c.out) << c.in;
}

TEST(StrMethods, DigitsAndDecimals) {
    struct Case { std::string in; bool digit, decimal; };
    // Each character has to qualify, and empty text gives false for both. Superscript and circled
    // digits are digits without being decimals, while ½ and Ⅻ are neither. A true isdigit
    // therefore does not mean that parse_int accepts the text: it rejects "²".
    const Case cases[] = {
        {"0123", true, true}, {"٣٤", true, true}, {"１２", true, true}, {"𝟘𝟙", true, true},
        {"²", true, false}, {"①", true, false}, {"½", false, false}, {"Ⅻ", false, false},
        {"12a", false, false}, {"-1", false, false}, {" 1", false, false}, {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(t::isdigit(c.in), c.digit) << c.in;
        EXPECT_EQ(t::isdecimal(c.in), c.decimal) << c.in;
    }
}

TEST(StrMethods, Splitlines) {
    struct Case { std::string in; Strings plain, kept; };
    // \r\n is one break, so "a\r\r\nb" has two: the lone \r, then the pair. A break at the end
    // adds no empty last line, and empty text has no lines at all. The kept pieces joined together
    // give back the input. \x1c to \x1e break lines, but \x1f does not, although it is whitespace.
    const Case cases[] = {
        {"a\nb\r\nc\rd", {"a", "b", "c", "d"}, {"a\n", "b\r\n", "c\r", "d"}},
        {"a\r\r\nb", {"a", "", "b"}, {"a\r", "\r\n", "b"}},
        {"a\n", {"a"}, {"a\n"}},
        {"\n", {""}, {"\n"}},
        {"", {}, {}},
        {"x\n\ny", {"x", "", "y"}, {"x\n", "\n", "y"}},
        {"a\vb\fc\x1c" "d\x1d" "e\x1e" "f\xc2\x85g\u2028h\u2029i",
         {"a", "b", "c", "d", "e", "f", "g", "h", "i"},
         {"a\v", "b\f", "c\x1c", "d\x1d", "e\x1e", "f\xc2\x85", "g\u2028", "h\u2029", "i"}},
        {"a\x1f" "b", {"a\x1f" "b"}, {"a\x1f" "b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(t::splitlines(c.in), c.plain) << t::repr(c.in);
        EXPECT_EQ(t::splitlines(c.in, true), c.kept) << t::repr(c.in);
    }
}

TEST(StrMethods, SplitOnWhitespace) {
    // A run of blanks is one separator, and blanks at the ends yield no empty words.
    EXPECT_EQ(t::split_ws("  a  b\t\nc "), (Strings{"a", "b", "c"}));
    EXPECT_EQ(t::split_ws("a\u3000b\xc2\x85" "c\xc2\xa0" "d\x1c" "e"), (Strings{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(t::split_ws("a\u200bb"), (Strings{"a\u200bb"}));
    EXPECT_TRUE(t::split_ws("").empty());
    EXPECT_TRUE(t::split_ws(" \t ").empty());
}

TEST(StrMethods, UniversalNewlines) {
    // A pair must be taken as one before a lone \r is looked at, otherwise \r\n would become two
    // newlines. The other breaks known to splitlines stay as they are.
    EXPECT_EQ(t::universal_newlines("a\r\nb\rc\nd\r"), "a\nb\nc\nd\n");
    EXPECT_EQ(t::universal_newlines("\r\r\n"), "\n\n");
    EXPECT_EQ(t::universal_newlines("a\u2028b\x0b"), "a\u2028b\x0b");
}

// --- repr -----------------------------------------------------------------

TEST(Repr, QuotesAndEscapes) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"abc", "'abc'"},
        {"", "''"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"both ' and \"", "'both \\' and \"'"},
        {"\\", "'\\\\'"},
        {std::string("\t\n\r\0\x1b\x7f", 6), "'\\t\\n\\r\\x00\\x1b\\x7f'"},
        {"\xc2\x85\xc2\xa0\xc2\xad", "'\\x85\\xa0\\xad'"},
        {"\u200b\u2028\U000e0001", "'\\u200b\\u2028\\U000e0001'"},
        {"é😀€", "'é😀€'"},
        {"\u0378", "'\\u0378'"},   // unassigned
    };
    for (const auto& c : cases) EXPECT_EQ(t::repr(c.in), c.out) << c.out;
}

TEST(Repr, Lists) {
    // Each item picks its own quotes, so one list can mix both kinds.
    EXPECT_EQ(t::repr_list({"a", "b'c", ""}), "['a', \"b'c\", '']");
    EXPECT_EQ(t::repr_list({}), "[]");
}

// --- numbers --------------------------------------------------------------

TEST(Numbers, IntAccepts) {
    struct Case { std::string in; long long out; };
    // Digits of other scripts count by their value, and one underscore may stand between two
    // digits. The last row needs care: its magnitude is one more than the largest long long, so it
    // can't be built as a positive number and then negated.
    const Case cases[] = {
        {"42", 42}, {"+7", 7}, {"-0", 0}, {"007", 7}, {"1_000", 1000}, {"0_0", 0},
        {" \t12\n ", 12}, {" ١٢ ", 12}, {"٣_٣", 33}, {"１２", 12},
        {"\xc2\x85" "1", 1}, {"\u2028" "1\u3000", 1},
        {"9223372036854775807", 9223372036854775807LL},
        {"-9223372036854775808", std::numeric_limits<long long>::min()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(t::parse_int(c.in), c.out) << t::repr(c.in);
        EXPECT_EQ(t::try_int(c.in), c.out) << t::repr(c.in);
    }
}

TEST(Numbers, IntRejectsWithInterpreterText) {
    struct Case { std::string in, message; };
    // The message quotes the text as given, blanks included, in the form repr gives it. The last
    // two rows part from the interpreter, whose integers have no limit: the value must fit 64 bits
    // here, and one step past either end is reported like malformed text.
    const Case cases[] = {
        {"abc", "invalid literal for int() with base 10: 'abc'"},
        {"", "invalid literal for int() with base 10: ''"},
        {"  ", "invalid literal for int() with base 10: '  '"},
        {"_1", "invalid literal for int() with base 10: '_1'"},
        {"1_", "invalid literal for int() with base 10: '1_'"},
        {"1__0", "invalid literal for int() with base 10: '1__0'"},
        {"+_1", "invalid literal for int() with base 10: '+_1'"},
        {"- 1", "invalid literal for int() with base 10: '- 1'"},
        {"0x10", "invalid literal for int() with base 10: '0x10'"},
        {"1e3", "invalid literal for int() with base 10: '1e3'"},
        {"1.0", "invalid literal for int() with base 10: '1.0'"},
        {"²", "invalid literal for int() with base 10: '²'"},
        // \x1c is Unicode whitespace but int() only skips ASCII blanks below 127.
        {"\x1c" "1", "invalid literal for int() with base 10: '\\x1c1'"},
        {std::string("12\0", 3), "invalid literal for int() with base 10: '12\\x00'"},
        {"it's", "invalid literal for int() with base 10: \"it's\""},
        {"9223372036854775808", "invalid literal for int() with base 10: '9223372036854775808'"},
        {"-9223372036854775809", "invalid literal for int() with base 10: '-9223372036854775809'"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(t::try_int(c.in).has_value()) << c.message;
        try {
            t::parse_int(c.in);
            // ADD_FAILURE does not leave the test, so the remaining rows still run.
            ADD_FAILURE() << "accepted " << c.message;
        } catch (const UserError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(Numbers, IntClampedBeyond64Bits) {
    const long long top = std::numeric_limits<long long>::max(), bottom = std::numeric_limits<long long>::min();
    struct Case { std::string in; std::optional<long long> out; };
    // Too large a value gives the nearest limit, but the text must still be well formed to its
    // end. A 1 with 30 zeros clamps, while the same text with an x after it gives nothing, so the
    // scan can't stop at the overflow.
    const Case cases[] = {
        {"42", 42}, {" -1_0 ", -10}, {"9223372036854775807", top}, {"9223372036854775808", top},
        {"1" + std::string(30, '0'), top}, {" +1_000_000_000_000_000_000_000 ", top},
        {"-9223372036854775809", bottom}, {"-" + std::string(60000, '9'), bottom},
        {"1" + std::string(30, '0') + "x", std::nullopt}, {"1__0" + std::string(30, '0'), std::nullopt}, {"", std::nullopt},
    };
    // The cut to 40 bytes keeps the row with 60000 digits from flooding the failure output.
    for (const auto& c : cases) EXPECT_EQ(t::try_int_clamped(c.in), c.out) << t::repr(c.in.substr(0, 40));
}

TEST(Numbers, IntTextOfAnySize) {
    // str(int(text)): what int() accepts, with the value's own digits
    struct Case { std::string in; std::optional<std::string> out; };
    // The digits are normalised as text, with no 64-bit limit: leading zeros, underscores and a
    // plus sign go, other scripts become ASCII digits, and a minus stays unless the value is zero.
    // "-000" before forty nines keeps the sign and the nines.
    const Case cases[] = {
        {"42", "42"}, {"007", "7"}, {"-0", "0"}, {"0_0", "0"}, {" +1_2 ", "12"}, {" ١٢ ", "12"},
        {"99999999999999999999", "99999999999999999999"}, {"-000" + std::string(40, '9'), "-" + std::string(40, '9')},
        {"1180591620717411303424", "1180591620717411303424"},
        {"", std::nullopt}, {"+", std::nullopt}, {"_1", std::nullopt}, {"1_", std::nullopt}, {"1__0", std::nullopt},
        {"- 1", std::nullopt}, {"1.0", std::nullopt}, {"²", std::nullopt}, {"9" + std::string(30, '9') + "x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(t::int_text(c.in), c.out) << t::repr(c.in.substr(0, 40));
    // Within 64 bits the text must agree with parse_int, up to both limits.
    for (const char* in : {"42", " -1_0 ", "9223372036854775807", "-9223372036854775808"})
        EXPECT_EQ(t::int_text(in), std::to_string(t::parse_int(in))) << in;
}

TEST(Numbers, IntErrorCutsLongReprAt200) {
    const std::string long_text(300, 'x');
    try {
        t::parse_int(long_text);
        FAIL();
    } catch (const UserError& e) {
        // The limit covers the quoted text and not the words before it: the opening quote and 199
        // x make 200, so the closing quote is lost.
        EXPECT_EQ(std::string(e.what()), "invalid literal for int() with base 10: '" + std::string(199, 'x'));
    }
}

TEST(Numbers, Float) {
    struct Case { std::string in; std::optional<std::string> repr; };
    // Results are compared as text because a NaN does not equal itself and -0.0 equals 0.0.
    // Overflow gives inf and underflow gives 0.0, neither being an error. An underscore needs a
    // digit on both sides, so "1_e5" and "1._5" fail. "0x1p3" fails as well, though C's strtod
    // would read it.
    const Case cases[] = {
        {"1_000.5", "1000.5"}, {"1e5", "100000.0"}, {"1E-5", "1e-05"}, {".5", "0.5"}, {"5.", "5.0"},
        {" 3.25\n", "3.25"}, {"-0", "-0.0"}, {"١.٥", "1.5"}, {"1.5_5", "1.55"},
        {"inf", "inf"}, {"-Infinity", "-inf"}, {"+nan", "nan"}, {"nAn", "nan"},
        {"1e400", "inf"}, {"-1e400", "-inf"}, {"1e-400", "0.0"},
        {".", std::nullopt}, {"e5", std::nullopt}, {"1e", std::nullopt}, {"infinit", std::nullopt},
        {"1_e5", std::nullopt}, {"1e_5", std::nullopt}, {"1._5", std::nullopt}, {"_1", std::nullopt},
        {"0x1p3", std::nullopt}, {"1,5", std::nullopt}, {"", std::nullopt}, {"1 2", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto v = t::try_float(c.in);
        // ASSERT rather than EXPECT, since the expected text is dereferenced below.
        ASSERT_EQ(v.has_value(), c.repr.has_value()) << t::repr(c.in);
        if (v) {
            EXPECT_EQ(t::float_repr(*v), *c.repr) << t::repr(c.in);
        }
    }
}

TEST(Numbers, RoundTiesToEvenOnTheExactValue) {
    struct Case { double x; int nd; std::string out; };
    // A tie is judged on the exact binary value. 0.125 is stored exactly, so it is a true tie and
    // goes to the even 0.12. 2.675 is stored slightly lower and goes down to 2.67; multiplying by
    // 100 first can turn it into a false tie. Negative digits round to tens and up: 15 and 25 both
    // give 20. A result of zero keeps its sign, as -0.4 shows. The rows at -301 and 323 would take
    // a plain power of ten out of the range of a double.
    const Case cases[] = {
        {2.5, 0, "2.0"}, {3.5, 0, "4.0"}, {-2.5, 0, "-2.0"}, {0.5, 0, "0.0"}, {-0.4, 0, "-0.0"},
        {0.125, 2, "0.12"}, {0.375, 2, "0.38"},
        {2.675, 2, "2.67"}, {1.005, 2, "1.0"},   // the binary value lies below the tie
        {15.0, -1, "20.0"}, {25.0, -1, "20.0"}, {35.0, -1, "40.0"}, {1234.5678, -2, "1200.0"},
        {12345.0, -5, "0.0"}, {1e300, -301, "0.0"}, {5e-324, 323, "0.0"},
        {0.1, 20, "0.1"}, {1.23456789e-10, 12, "1.23e-10"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(t::float_repr(t::round_to(c.x, c.nd)), c.out) << c.x << " " << c.nd;
    // NaN and infinity pass through here, whereas round_int below throws for them.
    EXPECT_TRUE(std::isnan(t::round_to(std::nan(""), 2)));
    EXPECT_EQ(t::round_to(INFINITY, 2), INFINITY);
}

TEST(Numbers, RoundToInteger) {
    struct Case { double x; long long out; };
    // 2.4999999999999996 is the double just below 2.5. Both give 2, the first because it is nearer
    // and the second as a tie to even.
    const Case cases[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {-0.5, 0}, {-1.5, -2},
                          {2.4999999999999996, 2}, {1e18, 1000000000000000000LL}};
    for (const auto& c : cases) EXPECT_EQ(t::round_int(c.x), c.out) << c.x;
    EXPECT_THROW(t::round_int(std::nan("")), UserError);
    EXPECT_THROW(t::round_int(INFINITY), UserError);
    // 1e19 is above the long long limit of about 9.22e18, where a plain cast would be undefined
    // behaviour.
    EXPECT_THROW(t::round_int(1e19), UserError);
}

TEST(Numbers, FloatRepr) {
    struct Case { double x; std::string out; };
    // The digits are the fewest that read back to the same double. Plain notation runs from 0.0001
    // to just below 1e16 and keeps a ".0" on whole numbers; outside it comes an exponent with a
    // sign and at least two digits, so 1e15 is written out and 1e16 is "1e+16".
    const Case cases[] = {
        {100.0, "100.0"}, {1e16, "1e+16"}, {1e15, "1000000000000000.0"}, {1e-05, "1e-05"},
        {0.0001, "0.0001"}, {0.1, "0.1"}, {-0.0, "-0.0"}, {0.0, "0.0"}, {1.0 / 3, "0.3333333333333333"},
        {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
        {123456789012345678.0, "1.2345678901234568e+17"}, {1.5e-7, "1.5e-07"},
        {0.30000000000000004, "0.30000000000000004"}, {-2.5, "-2.5"},
        {INFINITY, "inf"}, {-INFINITY, "-inf"}, {NAN, "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(t::float_repr(c.x), c.out);
}

TEST(Numbers, PyStr) {
    EXPECT_EQ(t::py_str(Json(600)), "600");
    EXPECT_EQ(t::py_str(Json(-3)), "-3");
    // The largest unsigned 64-bit value; read as signed it would print as -1.
    EXPECT_EQ(t::py_str(Json(18446744073709551615ULL)), "18446744073709551615");
    EXPECT_EQ(t::py_str(Json(0.2)), "0.2");
    EXPECT_EQ(t::py_str(Json(100.0)), "100.0");
    EXPECT_EQ(t::py_str(Json(true)), "True");
    EXPECT_EQ(t::py_str(Json(false)), "False");
    EXPECT_EQ(t::py_str(Json(nullptr)), "None");
    // A string on its own comes out bare. Inside a list or object, as in the next check, it is
    // quoted like repr.
    EXPECT_EQ(t::py_str(Json("it's é")), "it's é");
    EXPECT_EQ(t::py_str(Json::parse(R"(["a", 1, null, {"k": true}])")), "['a', 1, None, {'k': True}]");
}

// --- shell words ----------------------------------------------------------

TEST(Shlex, Quote) {
    struct Case { std::string in, out; };
    // Text made up of the plain characters in the third row passes unquoted; anything else, é
    // included, goes into single quotes. A single quote can't be escaped inside those, so it is
    // written as '"'"': close, a double-quoted quote, open again. Empty text becomes '' so that
    // the word isn't lost from a command line.
    const Case cases[] = {
        {"", "''"}, {"abc", "abc"}, {"-x=1,@%+:./", "-x=1,@%+:./"}, {"a b", "'a b'"},
        {"it's", "'it'\"'\"'s'"}, {"a'b\"c", "'a'\"'\"'b\"c'"}, {"é", "'é'"}, {"$HOME", "'$HOME'"},
        {"a\nb", "'a\nb'"}, {"~", "'~'"}, {"*", "'*'"}, {"!", "'!'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(t::shlex_quote(c.in), c.out);
        EXPECT_EQ(t::shlex_split(t::shlex_quote(c.in)), Strings{c.in});   // quoting reads back
    }
}

TEST(Shlex, Split) {
    struct Case { std::string in; Strings out; };
    // Quoted and bare pieces that touch form one word: 'a b'c gives "a bc". Empty quotes make an
    // empty word when they stand alone but add nothing in a""b, so having begun a word is not the
    // same as having characters for it. Single quotes keep a backslash as it is.
    const Case cases[] = {
        {"a \"b c\" d", {"a", "b c", "d"}},
        {"'a b'c", {"a bc"}},
        {"a\\ b", {"a b"}},
        {"\"a\\\"b\"", {"a\"b"}},
        {"\"a\\$b\"", {"a\\$b"}},     // in double quotes only " and \ are escaped
        {"\"\\\\\"", {"\\"}},
        {"'a\\b'", {"a\\b"}},
        {"\"\"", {""}},
        {"''", {""}},
        {"a \"\" b", {"a", "", "b"}},
        {"a\"\"b", {"ab"}},
        {"  a\t\tb\r\nc  ", {"a", "b", "c"}},
        {"a#b # c", {"a#b", "#", "c"}},   // comments are off
        {"", {}},
        {"   ", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(t::shlex_split(c.in), c.out) << c.in;
}

TEST(Shlex, SplitErrors) {
    struct Case { std::string in, message; };
    // In the last row both things are missing, the escaped character and the closing quote. The
    // missing character is reported.
    const Case cases[] = {
        {"\"abc", "No closing quotation"}, {"'abc", "No closing quotation"}, {"x \"y", "No closing quotation"},
        {"\\", "No escaped character"}, {"a \\", "No escaped character"}, {"\"a\\", "No escaped character"},
    };
    for (const auto& c : cases) {
        try {
            t::shlex_split(c.in);
            ADD_FAILURE() << c.in;
        } catch (const UserError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.in;
        }
    }
}

// --- JSON -----------------------------------------------------------------

TEST(JsonText, DumpsLikeJsonDumps) {
    // Output is pure ASCII with a space after each comma and colon. Characters above U+FFFF become
    // a surrogate pair, as 😀 does, DEL is escaped although JSON doesn't demand it, and the slash
    // stays bare.
    const Json v = Json::parse(R"({"a": [1, 2.5, null, true], "é": "😀\u007f\u0001\"\\/", "e": {}, "l": []})");
    EXPECT_EQ(t::json_dumps(v),
              R"({"a": [1, 2.5, null, true], "\u00e9": "\ud83d\ude00\u007f\u0001\"\\/", "e": {}, "l": []})");
    // Floats are written as by float_repr and integers keep all their digits. NaN and Infinity are
    // not JSON, but Python's json.dumps writes them by default.
    Json floats = Json::array({100.0, 1e16, 1e-05, 0.1, 1e15, -0.0, 123456789012345678LL, NAN, INFINITY, -INFINITY});
    EXPECT_EQ(t::json_dumps(floats),
              "[100.0, 1e+16, 1e-05, 0.1, 1000000000000000.0, -0.0, 123456789012345678, NaN, Infinity, -Infinity]");
    EXPECT_EQ(t::json_dumps(Json("\b\f\n\r\t")), R"("\b\f\n\r\t")");
    EXPECT_EQ(t::json_dumps(Json::object()), "{}");
    EXPECT_EQ(t::json_dumps(Json(nullptr)), "null");
}

// Long runs are checked in blocks of bytes at once: the byte that needs an
// escape at every place of such a block, in UTF-8 text as qm::Json holds it.
// The plain bytes differ from one text to the next, so none is taken over
// from the text before.
TEST(JsonText, EscapesAtEveryPlaceOfALongRun) {
    // The two- and three-byte characters matter here because they can lie across the border
    // between two blocks.
    const std::pair<std::string, std::string> cases[] = {
        {"\"", "\\\""}, {"\\", "\\\\"}, {"\x7f", "\\u007f"}, {"\xc3\xa9", "\\u00e9"},
        {"\n", "\\n"}, {"\x01", "\\u0001"}, {"\xe2\x80\xa8", "\\u2028"}};
    int n = 0;
    // The lengths before and after add up to 100, so with k from 0 to 70 the special bytes move
    // through the text while plain bytes follow them each time.
    for (int k = 0; k <= 70; ++k)
        for (const auto& [raw, esc] : cases) {
            const std::string pre(k, char('a' + n % 26)), post(100 - k, char('A' + n % 26));
            ++n;
            EXPECT_EQ(t::json_dumps(Json(pre + raw + post)), "\"" + pre + esc + post + "\"") << k << " " << esc;
        }
}

TEST(JsonText, FileFormat) {
    Json v = Json::object();
    v["z"] = Json::array({1, 2.5, nullptr, true});   // member order is kept, not sorted
    v["b"] = {{"c", "x"}};
    v["e"] = Json::object();
    v["l"] = Json::array();
    v["u"] = "é";
    // One space of indent per level, no blank after a comma at the line end, no newline at the end
    // of the text, and empty containers stay on one line.
    EXPECT_EQ(t::json_file_text(v),
              "{\n \"z\": [\n  1,\n  2.5,\n  null,\n  true\n ],\n \"b\": {\n  \"c\": \"x\"\n },\n"
              " \"e\": {},\n \"l\": [],\n \"u\": \"\\u00e9\"\n}");
    EXPECT_EQ(t::json_file_text(Json::array()), "[]");
    EXPECT_EQ(t::json_file_text(Json(1e16)), "1e+16");
}

// --- OS errors and the error types ------------------------------------------

TEST(OsErrors, TextsLikeOSError) {
    // File names are shown as by repr, so one with an apostrophe gets double quotes. Two names are
    // joined by an arrow, and without a name the text ends after the reason.
    EXPECT_EQ(t::os_error_text(2, "/x"), "[Errno 2] No such file or directory: '/x'");
    EXPECT_EQ(t::os_error_text(18, "/a", "/b"), "[Errno 18] Invalid cross-device link: '/a' -> '/b'");
    EXPECT_EQ(t::os_error_text(13), "[Errno 13] Permission denied");
    EXPECT_EQ(t::os_error_text(2, "it's"), "[Errno 2] No such file or directory: \"it's\"");
    // Undecodable bytes show as the interpreter's surrogate escapes.
    EXPECT_EQ(t::os_error_text(2, "/a\xff"), "[Errno 2] No such file or directory: '/a\\udcff'");
}

TEST(OsErrors, ErrorTypes) {
    // what() gives the key in quotes, as Python's str(KeyError) does; code that needs the key
    // itself reads the key member.
    EXPECT_STREQ(KeyError("app").what(), "'app'");
    EXPECT_EQ(KeyError("app").key, "app");
    const OsError one(2, "/x");
    EXPECT_STREQ(one.what(), "[Errno 2] No such file or directory: '/x'");
    // The flags tell whether a name was given at all, so a caller need not infer it from the
    // name's text.
    EXPECT_TRUE(one.has_filename);
    EXPECT_FALSE(one.has_filename2);
    const OsError two(18, "/a", "/b");
    EXPECT_STREQ(two.what(), "[Errno 18] Invalid cross-device link: '/a' -> '/b'");
    EXPECT_EQ(two.filename2, "/b");
    EXPECT_TRUE(two.has_filename2);
    const OsError none(13);
    EXPECT_STREQ(none.what(), "[Errno 13] Permission denied");
    EXPECT_FALSE(none.has_filename);
    const LockBusy busy("site.example");
    EXPECT_STREQ(busy.what(), "Another Quillmoor task is using site.example. Try again in a moment.");
    EXPECT_EQ(busy.name, "site.example");
}

TEST(OsErrors, ThrowErrno) {
    // throw_errno takes the code from errno, so it has to run straight after the failed call,
    // before anything else can change errno.
    errno = ENOENT;
    try {
        throw_errno("/missing");
    } catch (const OsError& e) {
        EXPECT_EQ(e.err, ENOENT);
        EXPECT_EQ(e.filename, "/missing");
        EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: '/missing'");
    }
    errno = EACCES;
    try {
        throw_errno();
    } catch (const OsError& e) {
        EXPECT_EQ(e.err, EACCES);
        EXPECT_FALSE(e.has_filename);
    }
}
