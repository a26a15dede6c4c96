// The link check's table of hidden characters against Qt's Unicode data: the core has no Qt,
// so it carries its own account of which characters of Windows-1256 are controls, format
// characters or separators.
#include "lookup/link_safety.h"

#include <gtest/gtest.h>

#include <QChar>
#include <string>

#include "platform/core/codepage.h"

namespace {

bool HidesByItsCategory(char32_t c) {
    switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Separator_Space:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            return true;
        default:
            return false;
    }
}

TEST(LinkSafetyCategories, EveryCharacterOfTheCodePageIsJudgedByItsUnicodeCategory) {
    int hidden = 0;
    for (int b = 0; b < 256; ++b) {
        const std::u32string c = platform::AnsiToUtf32(std::string(1, char(b)));
        ASSERT_EQ(c.size(), 1u);
        const bool expected = HidesByItsCategory(c[0]);
        EXPECT_EQ(lookup::IsControlFormatOrSeparator(c[0]), expected)
            << "byte 0x" << std::hex << b << ", U+" << unsigned(c[0]);
        // Every one but the controls has its name.
        if (expected && QChar::category(c[0]) != QChar::Other_Control)
            EXPECT_NE(lookup::HiddenCharacterName(c[0]), nullptr) << "byte 0x" << std::hex << b;
        hidden += expected;
    }
    // The 33 controls of ASCII; the space, the no-break space, the soft hyphen, the zero
    // width non-joiner and joiner and the two direction marks.
    EXPECT_EQ(hidden, 33 + 7);
}

}  // namespace
