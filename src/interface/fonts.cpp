#include "interface/fonts.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/error.h"
#include "platform/font_lookup.h"

namespace qm {
namespace {

constexpr std::uintmax_t kMaxFontFile = 64u * 1024 * 1024;

// The scripts and symbol blocks that the window's texts draw from.
constexpr ImWchar kRanges[] = {
    0x0020, 0x00FF,  // Basic Latin and Latin-1 («», ×, ·)
    0x0400, 0x052F,  // Cyrillic and its supplement
    0x2000, 0x206F,  // General Punctuation (—, …, ‑)
    0x2100, 0x214F,  // Letterlike Symbols (№)
    0x2190, 0x21FF,  // Arrows
    0x25B2, 0x25CF,  // Triangles (▾) and circles
    0x2713, 0x2713,  // ✓
    0,
};

Result<std::vector<unsigned char>> read_font(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) return fail(ErrorKind::Other, fmt::format("{}: {}", file.string(), ec.message()));
    if (size < 12 || size > kMaxFontFile) {
        return fail(ErrorKind::InvalidData, fmt::format("{}: not a font file", file.string()));
    }
    std::ifstream in(file, std::ios::binary);
    std::vector<unsigned char> data(static_cast<std::size_t>(size));
    if (!in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()))) {
        return fail(ErrorKind::Other, fmt::format("{}: cannot be read", file.string()));
    }
    // TrueType or OpenType outlines; the rasteriser must not be handed anything else.
    const std::uint32_t tag = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                              (std::uint32_t{data[2]} << 8) | data[3];
    if (tag != 0x00010000u && tag != 0x74727565u /* true */ && tag != 0x4F54544Fu /* OTTO */) {
        return fail(ErrorKind::InvalidData, fmt::format("{}: not a TrueType font", file.string()));
    }
    return data;
}

ImFont* add_font(ImFontAtlas& atlas, const std::vector<unsigned char>& data, float size,
                 const ImWchar* ranges) {
    // The atlas frees the copy it owns with the toolkit's allocator.
    void* copy = ImGui::MemAlloc(data.size());
    std::memcpy(copy, data.data(), data.size());
    ImFontConfig config;
    config.FontDataOwnedByAtlas = true;
    config.OversampleH = 2;
    config.OversampleV = 1;
    return atlas.AddFontFromMemoryTTF(copy, static_cast<int>(data.size()), size, &config, ranges);
}

FontSet fallback_fonts(ImFontAtlas& atlas, std::string problem) {
    atlas.Clear();
    FontSet set;
    ImFontConfig body;
    body.SizePixels = FontSet::kBodySize;
    set.body = atlas.AddFontDefault(&body);
    ImFontConfig heading;
    heading.SizePixels = FontSet::kHeadingSize;
    set.heading = atlas.AddFontDefault(&heading);
    atlas.Build();
    set.problem = std::move(problem);
    return set;
}

}  // namespace

GlyphRanges::GlyphRanges() {
    builder_.AddRanges(kRanges);
}

void GlyphRanges::add_text(std::string_view text) {
    builder_.AddText(text.data(), text.data() + text.size());
    dirty_ = true;
}

const ImWchar* GlyphRanges::ranges() {
    if (dirty_) {
        ranges_.clear();
        builder_.BuildRanges(&ranges_);
        dirty_ = false;
    }
    return ranges_.Data;
}

FontSet load_fonts(ImFontAtlas& atlas, GlyphRanges& ranges) {
    atlas.Clear();
    auto file = find_font_file("DejaVu Sans");
    if (!file) return fallback_fonts(atlas, "DejaVu Sans: " + file.error().text);
    auto data = read_font(*file);
    if (!data) return fallback_fonts(atlas, data.error().text);

    FontSet set;
    set.body = add_font(atlas, *data, FontSet::kBodySize, ranges.ranges());
    set.heading = add_font(atlas, *data, FontSet::kHeadingSize, ranges.ranges());
    if (set.body == nullptr || set.heading == nullptr || !atlas.Build()) {
        return fallback_fonts(atlas, fmt::format("{}: the font could not be baked", file->string()));
    }
    set.cyrillic = true;
    return set;
}

}  // namespace qm
