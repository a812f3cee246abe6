#pragma once
// The window's font atlas: DejaVu Sans, Sans Bold and Sans Mono, found through fontconfig, each
// baked at every size the panels use, with glyph ranges that cover Russian text and the
// punctuation of the program's texts.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace qm {

// Every code point the window may draw: Latin, Latin-1, Cyrillic, general punctuation, arrows,
// the few symbols of the texts (▾, ✓, №) and whatever text is added with add_text.
class GlyphRanges {
public:
    GlyphRanges();
    // Adds every character of the UTF-8 text (for string tables that use rarer symbols).
    void add_text(std::string_view text);
    // The zero-terminated range list for the atlas; valid until the next add_text.
    const ImWchar* ranges();

private:
    ImFontGlyphRangesBuilder builder_;
    ImVector<ImWchar> ranges_;
    bool dirty_ = true;
};

// The baked fonts. `cyrillic` is false when DejaVu Sans was not found and the toolkit's own
// Latin-only font stands in (the window still opens; the reason is in `problem`). Without the
// bold or the monospace face the regular face stands in for it.
struct FontSet {
    static constexpr float kBodySize = 16.0f;
    static constexpr float kHeadingSize = 24.0f;
    static constexpr float kSmallSize = 12.0f;
    static constexpr float kMonospaceSize = 14.0f;
    // Every proportional size the panels lay text out at.
    static constexpr std::array<float, 10> kSansSizes{12, 13, 14, 15, 16, 18, 19, 23, 24, 34};
    static constexpr std::array<float, 3> kBoldSizes{16, 18, 26};
    static constexpr std::array<float, 1> kMonoSizes{14};

    ImFont* body = nullptr;     // Body and Button text; the atlas's default font
    ImFont* heading = nullptr;  // Heading text
    bool cyrillic = false;
    std::string problem;

    // The proportional font baked nearest to `size` (the Body font when none was baked).
    ImFont* sans(float size) const;
    // The bold font nearest to `size` (strong labels); the regular face when bold is missing.
    ImFont* bold(float size) const;
    // The monospace text style.
    ImFont* mono() const;
    ImFont* small() const { return sans(kSmallSize); }

    std::array<ImFont*, kSansSizes.size()> sans_fonts{};
    std::array<ImFont*, kBoldSizes.size()> bold_fonts{};
    std::array<ImFont*, kMonoSizes.size()> mono_fonts{};
};

// Clears the atlas and bakes the fonts with the given ranges (which must outlive the atlas).
// Never fails: without a usable DejaVu Sans the toolkit's default font is used at every size.
FontSet load_fonts(ImFontAtlas& atlas, GlyphRanges& ranges);

}  // namespace qm
