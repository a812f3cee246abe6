#include "interface/fonts.h"

#include <cmath>
#include <cstdint>
#include <optional>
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

// The large sizes draw only numbers and the product name.
constexpr ImWchar kLatinRanges[] = {0x0020, 0x007E, 0};
constexpr float kLatinOnlyFrom = 26.0f;

template <std::size_t N>
ImFont* nearest(const std::array<float, N>& sizes, const std::array<ImFont*, N>& fonts, float size) {
    ImFont* best = nullptr;
    float best_distance = 0;
    for (std::size_t i = 0; i < N; ++i) {
        if (fonts[i] == nullptr) continue;
        const float distance = std::abs(sizes[i] - size);
        if (best == nullptr || distance < best_distance) {
            best = fonts[i];
            best_distance = distance;
        }
    }
    return best;
}

template <std::size_t N>
std::size_t index_of(const std::array<float, N>& sizes, float size) {
    for (std::size_t i = 0; i < N; ++i) {
        if (sizes[i] == size) return i;
    }
    return 0;
}

FontSet fallback_fonts(ImFontAtlas& atlas, std::string problem) {
    atlas.Clear();
    FontSet set;
    for (std::size_t i = 0; i < FontSet::kSansSizes.size(); ++i) {
        ImFontConfig config;
        config.SizePixels = FontSet::kSansSizes[i];
        set.sans_fonts[i] = atlas.AddFontDefault(&config);
    }
    atlas.Build();
    set.body = set.sans_fonts[index_of(FontSet::kSansSizes, FontSet::kBodySize)];
    set.heading = set.sans_fonts[index_of(FontSet::kSansSizes, FontSet::kHeadingSize)];
    set.problem = std::move(problem);
    return set;
}

// Reads the face of `pattern`, or gives nothing (the caller substitutes the regular face).
std::optional<std::vector<unsigned char>> optional_face(std::string_view pattern) {
    auto file = find_font_file(pattern);
    if (!file) return std::nullopt;
    auto data = read_font(*file);
    if (!data) return std::nullopt;
    return std::move(*data);
}

template <std::size_t N>
bool add_sizes(ImFontAtlas& atlas, const std::vector<unsigned char>& data, const std::array<float, N>& sizes,
               std::array<ImFont*, N>& out, GlyphRanges& ranges) {
    for (std::size_t i = 0; i < N; ++i) {
        const ImWchar* r = sizes[i] >= kLatinOnlyFrom ? kLatinRanges : ranges.ranges();
        out[i] = add_font(atlas, data, sizes[i], r);
        if (out[i] == nullptr) return false;
    }
    return true;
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
    const auto bold = optional_face("DejaVu Sans:bold");
    const auto mono = optional_face("DejaVu Sans Mono");
    (void)ranges.ranges();  // built once here; the atlas keeps pointers into it

    FontSet set;
    const bool added = add_sizes(atlas, *data, FontSet::kSansSizes, set.sans_fonts, ranges) &&
                       add_sizes(atlas, bold ? *bold : *data, FontSet::kBoldSizes, set.bold_fonts, ranges) &&
                       add_sizes(atlas, mono ? *mono : *data, FontSet::kMonoSizes, set.mono_fonts, ranges);
    if (!added || !atlas.Build()) {
        return fallback_fonts(atlas, fmt::format("{}: the font could not be baked", file->string()));
    }
    set.body = set.sans_fonts[index_of(FontSet::kSansSizes, FontSet::kBodySize)];
    set.heading = set.sans_fonts[index_of(FontSet::kSansSizes, FontSet::kHeadingSize)];
    set.cyrillic = true;
    return set;
}

ImFont* FontSet::sans(float size) const {
    ImFont* font = nearest(kSansSizes, sans_fonts, size);
    return font != nullptr ? font : body;
}

ImFont* FontSet::bold(float size) const {
    ImFont* font = nearest(kBoldSizes, bold_fonts, size);
    return font != nullptr ? font : sans(size);
}

ImFont* FontSet::mono() const {
    ImFont* font = nearest(kMonoSizes, mono_fonts, kMonospaceSize);
    return font != nullptr ? font : sans(kMonospaceSize);
}

}  // namespace qm
