#pragma once
// The window's font atlas: DejaVu Sans, found through fontconfig, baked at the sizes the theme
// uses, with glyph ranges that cover Russian text and the punctuation of the program's texts.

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
// Latin-only font stands in (the window still opens; the reason is in `problem`).
struct FontSet {
    static constexpr float kBodySize = 16.0f;
    static constexpr float kHeadingSize = 24.0f;

    ImFont* body = nullptr;     // Body and Button text; the atlas's default font
    ImFont* heading = nullptr;  // Heading text
    bool cyrillic = false;
    std::string problem;
};

// Clears the atlas and bakes the fonts with the given ranges (which must outlive the atlas).
// Never fails: without a usable DejaVu Sans the toolkit's default font is used at both sizes.
FontSet load_fonts(ImFontAtlas& atlas, GlyphRanges& ranges);

}  // namespace qm
