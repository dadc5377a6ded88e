/*
 * Checks the ImGui context that HeadlessImGui sets up through configureImGui: font sizes at two
 * content scales, icon glyphs in the three fonts, and the style. Each test builds its own
 * HeadlessImGui first, because the fonts, IO and style it reads belong to the context which that
 * object creates and later destroys.
 */
#include <gtest/gtest.h>

#include <imgui.h>

#include "apps/gui/imgui_compat.hpp"
#include "headless_imgui.hpp"
#include "test_support/param_name.hpp"

using orvane::gui::test::HeadlessImGui;

// The three sizes are the rasterised ones, nominal size times scale: a heading of 20 at scale 2 is
// 40.
struct ScaleCase {
    float scale;
    float body, heading, title;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in ScaleCase's namespace.
void PrintTo(const ScaleCase& c, std::ostream* os) { *os << "scale " << c.scale; }

class FontScale : public ::testing::TestWithParam<ScaleCase> {};

// Fonts are rasterised at size × scale and drawn back at 16, 20 and 28 px.
TEST_P(FontScale, RasterisedForScaleDrawnAtNominalSize) {
    const auto c = GetParam();
    HeadlessImGui gui(c.scale);
    auto& w = gui.window();
    ASSERT_NE(w.bodyFont, nullptr);
    ASSERT_NE(w.headingFont, nullptr);
    ASSERT_NE(w.titleFont, nullptr);
    EXPECT_FLOAT_EQ(orvane::gui::compat::fontSize(w.bodyFont), c.body);
    EXPECT_FLOAT_EQ(orvane::gui::compat::fontSize(w.headingFont), c.heading);
    EXPECT_FLOAT_EQ(orvane::gui::compat::fontSize(w.titleFont), c.title);
    // The inverse scale undoes the larger raster: 32 × 0.5 gives 16 again.
    EXPECT_FLOAT_EQ(orvane::gui::compat::fontScaleMain(), 1.0f / c.scale);
    EXPECT_EQ(ImGui::GetIO().FontDefault, w.bodyFont);
    gui.frame([&] {
        ImGui::Begin("probe");
        // Read inside a window, where the default font, the body one, is current; 16 is expected
        // at both scales.
        EXPECT_NEAR(ImGui::GetFontSize(), 16.0f, 0.01f);
        ImGui::End();
    });
}

INSTANTIATE_TEST_SUITE_P(Scales, FontScale, ::testing::Values(ScaleCase{1.0f, 16, 20, 28}, ScaleCase{2.0f, 32, 40, 56}),
                         orvane::test::PrintedName());

// Icons of Fork Awesome stand in every font, each one body size wide; a glyph
// outside the merged range is not there.
TEST(AppWindowFonts, IconsMergedIntoEveryFontWithFixedAdvance) {
    HeadlessImGui gui;
    auto& w = gui.window();
    for (ImFont* font : {w.bodyFont, w.headingFont, w.titleFont}) {
        for (ImWchar icon : {0xF013, 0xF055, 0xF00C, 0xF05A}) {
            const ImFontGlyph* g = orvane::gui::compat::findGlyph(font, icon);
            ASSERT_NE(g, nullptr) << std::hex << icon;
            // The bound follows the font under test: the heading font at 20 needs an advance of at
            // least 19.5.
            EXPECT_GE(g->AdvanceX, orvane::gui::compat::fontSize(font) - 0.5f);
        }
        EXPECT_NE(orvane::gui::compat::findGlyph(font, 'A'), nullptr);
        // Past the icons' range; where fonts have every glyph, Roboto's own ligature is there.
        if (!orvane::gui::compat::kFontsHaveEveryGlyph) {
            EXPECT_EQ(orvane::gui::compat::findGlyph(font, 0xFB05), nullptr);
        }
    }
}

TEST(AppWindowStyle, NoLayoutFileAndTheProgramsStyle) {
    HeadlessImGui gui;
    // With a null name ImGui neither loads nor saves window positions.
    EXPECT_EQ(ImGui::GetIO().IniFilename, nullptr);
    const ImGuiStyle& s = ImGui::GetStyle();
    EXPECT_EQ(s.WindowPadding.x, 16);
    EXPECT_EQ(s.WindowRounding, 0);
    EXPECT_EQ(s.FramePadding.y, 6);
    EXPECT_EQ(s.CellPadding.x, 10);
    EXPECT_EQ(s.ScrollbarSize, 12);
    const ImVec4 bg = s.Colors[ImGuiCol_WindowBg];
    EXPECT_FLOAT_EQ(bg.x, 0.07f);
    EXPECT_FLOAT_EQ(bg.z, 0.10f);
    EXPECT_FLOAT_EQ(s.Colors[ImGuiCol_TableRowBgAlt].w, 0.03f);
    // Tests one bit, so other flags may be set too.
    EXPECT_TRUE(ImGui::GetIO().ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard);
}
