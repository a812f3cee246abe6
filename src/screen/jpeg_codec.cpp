#include "screen/jpeg_codec.h"

#include <turbojpeg.h>

#include <cstring>
#include <string>

namespace qm {
namespace {

// Largest picture whose R, G, B pixels fit in 64 MiB.
constexpr std::uint64_t kMaxJpegPixels = 22369621;

// One compressor and one decompressor per thread, made on first use.
struct TurboHandle {
    tjhandle handle = nullptr;
    ~TurboHandle() {
        if (handle) tjDestroy(handle);
    }
};

tjhandle compressor() {
    thread_local TurboHandle h;
    if (!h.handle) h.handle = tjInitCompress();
    return h.handle;
}

tjhandle decompressor() {
    thread_local TurboHandle h;
    if (!h.handle) h.handle = tjInitDecompress();
    return h.handle;
}

std::string turbo_error(tjhandle handle) {
    const char* text = tjGetErrorStr2(handle);
    return text && *text ? std::string(text) : std::string("JPEG coding failed");
}

}  // namespace

Result<Bytes> encode_jpeg_rgb(std::uint64_t width, std::uint64_t height, ByteView pixels,
                              int quality, JpegSampling sampling) {
    if (width == 0 || height == 0 || width > 65535 || height > 65535)
        return fail(ErrorKind::InvalidInput, "JPEG picture size out of range");
    if (pixels.size() != width * height * 3)
        return fail(ErrorKind::InvalidInput, "JPEG pixel buffer does not match the size");
    if (quality < 1 || quality > 100)
        return fail(ErrorKind::InvalidInput, "JPEG quality out of range");
    tjhandle handle = compressor();
    if (!handle) return fail(ErrorKind::Other, "JPEG encoder could not be made");
    const int subsamp = sampling == JpegSampling::Full444 ? TJSAMP_444 : TJSAMP_420;
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    const int rc = tjCompress2(handle, pixels.data(), static_cast<int>(width),
                               static_cast<int>(width * 3), static_cast<int>(height), TJPF_RGB,
                               &out, &out_size, subsamp, quality, 0);
    if (rc != 0) {
        std::string text = turbo_error(handle);
        if (out) tjFree(out);
        return fail(ErrorKind::Other, std::move(text));
    }
    Bytes jpeg(out, out + out_size);
    tjFree(out);
    return jpeg;
}

Result<ScreenImage> decode_jpeg_rgb(ByteView jpeg, std::optional<JpegSize> expected) {
    tjhandle handle = decompressor();
    if (!handle) return fail(ErrorKind::Other, "JPEG decoder could not be made");
    if (jpeg.empty()) return fail(ErrorKind::InvalidData, "У изображения нет размеров");
    int width = 0, height = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(handle, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &width,
                            &height, &subsamp, &colorspace) != 0)
        return fail(ErrorKind::InvalidData, turbo_error(handle));
    if (width <= 0 || height <= 0) return fail(ErrorKind::InvalidData, "У изображения нет размеров");
    if (colorspace != TJCS_RGB && colorspace != TJCS_YCbCr)
        return fail(ErrorKind::InvalidData, "Неверный формат кадра");
    const auto w = static_cast<std::uint64_t>(width);
    const auto h = static_cast<std::uint64_t>(height);
    if ((expected && (expected->width != w || expected->height != h)) || w * h > kMaxJpegPixels)
        return fail(ErrorKind::InvalidData, "Неверный размер JPEG");
    ScreenImage image;
    image.width = w;
    image.height = h;
    image.pixels.resize(w * h * 3);
    // Corrupt data that the decoder can step over is only a warning: the picture is kept.
    if (tjDecompress2(handle, jpeg.data(), static_cast<unsigned long>(jpeg.size()),
                      image.pixels.data(), width, width * 3, height, TJPF_RGB, 0) != 0 &&
        tjGetErrorCode(handle) != TJERR_WARNING)
        return fail(ErrorKind::InvalidData, turbo_error(handle));
    return image;
}

}  // namespace qm
