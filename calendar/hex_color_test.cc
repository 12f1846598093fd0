/*
 * Runs hexColor over a table of component lists and compares each result with the expected text,
 * from plain colours through rounding ties to lists that are too short or hold NaN. The rows are
 * independent of each other, so a new case needs only a new row.
 */
#include "calendar/hex_color.h"

#include <limits>

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(HexColor, ScalesRoundsAndClampsTheFirstThreeComponents) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  // Scaling this by 255 overflows to infinity, which must still clamp to ff, or to 00 when
  // negative.
  const double largest = std::numeric_limits<double>::max();
  // In the near-halves row 128.5 rounds up to 129, which is 81, and 2.49 rounds down to 02. In the
  // CMYK row 25.5, 51 and 76.5 become 26, 51 and 77, giving 1a, 33 and 4d.
  struct Case {
    const char* what;
    // Keeps no colour (nullopt) apart from a colour with an empty list; both must give the empty
    // string.
    std::optional<std::vector<double>> components;
    const char* text;
  } cases[] = {
      {"the worked value: 127.5 rounds up", std::vector<double>{1.0, 0.5, 0.0, 1.0}, "#ff8000"},
      {"above 1 and below 0 clamp", std::vector<double>{1.2, -0.1, 0.5, 1.0}, "#ff0080"},
      {"lower-case, zero-padded digits", std::vector<double>{0x1b / 255.0, 0xad / 255.0, 0xf8 / 255.0, 1.0},
       "#1badf8"},
      {"a single digit is padded", std::vector<double>{1 / 255.0, 0.0, 15 / 255.0}, "#01000f"},
      {"three components, no alpha", std::vector<double>{0.0, 0.0, 1.0}, "#0000ff"},
      // 0.4 x 255 = 102 exactly; halves round away from zero (-127.5
      // gives -128, then clamps), just below a half rounds down.
      {"halves and near-halves", std::vector<double>{0.4, 128.5 / 255.0, 2.49 / 255.0}, "#668102"},
      {"negative halves clamp to 00", std::vector<double>{-0.5, -0.1, -0.0}, "#000000"},
      {"the alpha and a fourth ink are not used", std::vector<double>{0.0, 0.0, 0.0, 1.0, 0.5}, "#000000"},
      {"components are not converted to RGB (CMYK as is)", std::vector<double>{0.1, 0.2, 0.3, 0.4, 1.0},
       "#1a334d"},
      {"no colour", std::nullopt, ""},
      {"no components", std::vector<double>{}, ""},
      {"grey and alpha: two components", std::vector<double>{0.5, 1.0}, ""},
      {"one component", std::vector<double>{0.5}, ""},
      // Values no store gives: our choice.
      {"infinities clamp", std::vector<double>{infinity, -infinity, 0.0}, "#ff0000"},
      {"beyond the integer range clamps", std::vector<double>{largest, -largest, 1e19}, "#ff00ff"},
      {"NaN among the three gives no colour", std::vector<double>{0.5, nan, 0.5}, ""},
      {"NaN in the alpha does not matter", std::vector<double>{1.0, 1.0, 1.0, nan}, "#ffffff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hexColor(c.components), c.text) << c.what;
  }
}

}  // namespace
}  // namespace kivo
