#include "capture/encode.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE declared first
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TALVORO_ENCODE_SSSE3 1
#endif

namespace talvoro {
namespace {

struct Plan {
  PictureSize size;
  std::uint32_t divisor = 0;
};

Plan plan_scaling(const SourceImage& image, std::uint32_t bound) {
  if (image.pitch < 4 || image.width < 2 || image.height < 2 || bound == 0) return {};
  // Deliberately 32-bit: a bound near the type's limit wraps the sum, and a
  // divisor of 0 then means "no picture" rather than a division fault.
  const std::uint32_t longer = std::max(image.width, image.height);
  const std::uint32_t d = (longer + bound - 1) / bound;
  if (d == 0) return {};
  const PictureSize size{image.width / d, image.height / d};
  if (size.width < 2 || size.height < 2) return {};
  return {size, d};
}

// 4:2:0 with 8x8 blocks: the encoder takes rows sixteen at a time.
constexpr std::uint32_t band_rows = 16;

// One source pixel per output pixel; the byte order flips only when asked.
inline void copy_pixel(const std::uint8_t* s, std::uint8_t* o, bool swap) {
  if (swap) {
    o[0] = s[2];
    o[1] = s[1];
    o[2] = s[0];
  } else {
    o[0] = s[0];
    o[1] = s[1];
    o[2] = s[2];
  }
}

#ifdef TALVORO_ENCODE_SSSE3
// Packs 16 pixels (four vectors of four) into 48 RGB bytes.
__attribute__((target("ssse3"))) inline void pack16(__m128i a, __m128i b, __m128i c, __m128i e, __m128i mask,
                                                    std::uint8_t* o) {
  a = _mm_shuffle_epi8(a, mask);
  b = _mm_shuffle_epi8(b, mask);
  c = _mm_shuffle_epi8(c, mask);
  e = _mm_shuffle_epi8(e, mask);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_or_si128(a, _mm_slli_si128(b, 12)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 32), _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(e, 4)));
}

__attribute__((target("ssse3"))) inline __m128i load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Pixels 0 and 2 of each of two four-pixel vectors: one step of a divisor-2 row.
__attribute__((target("ssse3"))) inline __m128i evens(const std::uint8_t* p) {
  return _mm_castps_si128(
      _mm_shuffle_ps(_mm_castsi128_ps(load(p)), _mm_castsi128_ps(load(p + 16)), _MM_SHUFFLE(2, 0, 2, 0)));
}

// Leading run of a row for divisors 1 and 2, 16 output pixels per step; returns how
// many pixels it wrote. It reads whole 4-byte pixels inside the row's d-blocks only.
__attribute__((target("ssse3"))) std::uint32_t copy_row_simd(const std::uint8_t* src, std::uint32_t d, std::uint32_t w,
                                                             bool swap, std::uint8_t* out) {
  const __m128i mask = swap ? _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)
                            : _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  std::uint32_t x = 0;
  if (d == 1) {
    for (; x + 16 <= w; x += 16, src += 64, out += 48)
      pack16(load(src), load(src + 16), load(src + 32), load(src + 48), mask, out);
  } else if (d == 2) {
    for (; x + 16 <= w; x += 16, src += 128, out += 48) {
      // Twice the bytes per output pixel, from a frame too big for the cache:
      // ask for them early. A prefetch past the row or the buffer never faults.
      _mm_prefetch(reinterpret_cast<const char*>(src + 1024), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(src + 1088), _MM_HINT_T0);
      pack16(evens(src), evens(src + 32), evens(src + 64), evens(src + 96), mask, out);
    }
  }
  return x;
}

bool detect_ssse3() {
  __builtin_cpu_init();  // may run before the runtime's own constructor does
  return __builtin_cpu_supports("ssse3");
}
const bool have_ssse3 = detect_ssse3();
#endif

// Output rows [y0, y1). Skipped pixels keep whatever the buffer held before.
void fill_rows(const SourceImage& image, std::uint32_t d, PictureSize size, std::uint8_t* rgb, std::uint32_t y0,
               std::uint32_t y1) {
  // The encoder takes red first: blue-first pixels are swapped on the way.
  const bool swap = image.order == PixelOrder::BlueFirst;
  const std::uint64_t length = image.length;
  const std::uint64_t step = 4ull * d;
  for (std::uint32_t y = y0; y < y1; ++y) {
    const std::uint64_t row = std::uint64_t{d} * y * image.pitch;
    if (row + 2 >= length) return;  // rows only move further out
    std::uint8_t* out = rgb + std::size_t{y} * size.width * 3;
    const std::uint8_t* src = image.data + row;
    std::uint32_t x = 0;
    // The row's last d-block ends inside the source: no per-pixel bound checks.
    if (row + step * size.width <= length) {
#ifdef TALVORO_ENCODE_SSSE3
      if (have_ssse3) x = copy_row_simd(src, d, size.width, swap, out);
#endif
      for (; x < size.width; ++x) copy_pixel(src + step * x, out + 3 * x, swap);
      continue;
    }
    for (; x < size.width && row + step * x + 2 < length; ++x) copy_pixel(src + step * x, out + 3 * x, swap);
  }
}

// Writes straight into the caller's vector. The vector's length covers all of its
// capacity while the encoder runs and is cut to the stream's length at the end.
struct VectorDestination {
  jpeg_destination_mgr pub;
  std::vector<std::uint8_t>* out;
};

struct ErrorTrap {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

}  // namespace

// Lives as long as its owner, so the library's permanent pool (tables, managers)
// is set up once; only its per-picture pool comes and goes with each stream. On the
// heap: the library keeps pointers into it.
struct JpegEncoder::State {
  jpeg_compress_struct cinfo{};
  ErrorTrap trap{};
  VectorDestination dest{};
  bool created = false;
  std::uint32_t rows_filled = 0;  // read after a longjmp, so kept out of registers

  State() {
    cinfo.err = jpeg_std_error(&trap.pub);
    trap.pub.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<ErrorTrap*>(c->err)->jump, 1); };
    // Nothing here logs; warnings are dropped with the rest.
    trap.pub.output_message = [](j_common_ptr) {};

    dest.pub.init_destination = [](j_compress_ptr c) {
      auto& self = *reinterpret_cast<VectorDestination*>(c->dest);
      // The stream overwrites the old one in place; only the bytes past it get
      // zero-filled here, which costs little next to the encode itself.
      self.out->resize(self.out->capacity());
      self.pub.next_output_byte = self.out->data();
      self.pub.free_in_buffer = self.out->size();
    };
    dest.pub.empty_output_buffer = [](j_compress_ptr c) -> boolean {
      auto& self = *reinterpret_cast<VectorDestination*>(c->dest);
      const std::size_t used = self.out->size();
      bool grown = false;
      try {
        self.out->resize(std::max<std::size_t>(2 * used, 65536));
        grown = true;
      } catch (...) {
      }
      // Outside the handler: the jump must not skip an active exception's cleanup.
      if (!grown) {
        c->err->msg_code = JERR_OUT_OF_MEMORY;
        (*c->err->error_exit)(reinterpret_cast<j_common_ptr>(c));
      }
      self.pub.next_output_byte = self.out->data() + used;
      self.pub.free_in_buffer = self.out->size() - used;
      return TRUE;
    };
    dest.pub.term_destination = [](j_compress_ptr c) {
      auto& self = *reinterpret_cast<VectorDestination*>(c->dest);
      self.out->resize(self.out->size() - self.pub.free_in_buffer);
    };
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (created) jpeg_destroy_compress(&cinfo);
  }
};

namespace {

// A first guess at the stream's size so that a fresh buffer rarely has to grow.
std::size_t first_capacity(PictureSize size) {
  return std::max<std::size_t>(std::size_t{size.width} * size.height / 2, 16384);
}

}  // namespace

PictureSize scale_to_rgb(const SourceImage& image, std::uint32_t bound, std::vector<std::uint8_t>& rgb) {
  const Plan plan = plan_scaling(image, bound);
  if (plan.size.empty()) return {};
  rgb.resize(std::size_t{plan.size.width} * plan.size.height * 3);
  fill_rows(image, plan.divisor, plan.size, rgb.data(), 0, plan.size.height);
  return plan.size;
}

JpegEncoder::JpegEncoder() : state_(std::make_unique<State>()) {}
JpegEncoder::~JpegEncoder() = default;
JpegEncoder::JpegEncoder(JpegEncoder&&) noexcept = default;
JpegEncoder& JpegEncoder::operator=(JpegEncoder&&) noexcept = default;

bool encode_picture(const SourceImage& image, std::uint32_t bound, int quality, std::vector<std::uint8_t>& rgb,
                    std::vector<std::uint8_t>& jpeg) {
  return JpegEncoder().encode(image, bound, quality, rgb, jpeg);
}

// Same result as scale_to_rgb over the whole picture followed by one encode of the
// whole buffer; the scaling is done band by band just ahead of the encoder so each
// band is still in cache when the encoder reads it.
bool JpegEncoder::encode(const SourceImage& image, std::uint32_t bound, int quality, std::vector<std::uint8_t>& rgb,
                         std::vector<std::uint8_t>& jpeg) {
  const Plan plan = plan_scaling(image, bound);
  if (plan.size.empty()) {
    jpeg.clear();
    return false;
  }
  const PictureSize size = plan.size;
  rgb.resize(std::size_t{size.width} * size.height * 3);
  if (jpeg.capacity() == 0) jpeg.reserve(first_capacity(size));

  State& enc = *state_;
  jpeg_compress_struct& cinfo = enc.cinfo;
  enc.rows_filled = 0;
  if (setjmp(enc.trap.jump)) {
    if (enc.created) jpeg_abort_compress(&cinfo);
    // The RGB buffer still ends up holding the whole scaled picture.
    fill_rows(image, plan.divisor, size, rgb.data(), enc.rows_filled, size.height);
    jpeg.clear();
    return false;
  }
  if (!enc.created) {
    jpeg_create_compress(&cinfo);
    enc.created = true;
    cinfo.dest = &enc.dest.pub;
  }
  enc.dest.out = &jpeg;

  cinfo.image_width = size.width;
  cinfo.image_height = size.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The library's defaults are this stream's settings: YCbCr with luma 2x2 and
  // chroma 1x1, standard Huffman tables, no restart interval, JFIF with density
  // unit 0 and 1x1. Quality with force_baseline scales the Annex K tables by
  // the IJG rule and keeps every entry within 1..255.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.optimize_coding = FALSE;
  cinfo.restart_interval = 0;
  cinfo.write_JFIF_header = TRUE;
  cinfo.JFIF_major_version = 1;
  cinfo.JFIF_minor_version = 2;
  cinfo.density_unit = 0;
  cinfo.X_density = 1;
  cinfo.Y_density = 1;
  cinfo.write_Adobe_marker = FALSE;

  jpeg_start_compress(&cinfo, TRUE);
  JSAMPROW rows[band_rows];
  const std::size_t row_bytes = std::size_t{size.width} * 3;
  while (cinfo.next_scanline < size.height) {
    const std::uint32_t y0 = cinfo.next_scanline;
    const std::uint32_t y1 = std::min(y0 + band_rows, size.height);
    fill_rows(image, plan.divisor, size, rgb.data(), y0, y1);
    enc.rows_filled = y1;
    for (std::uint32_t y = y0; y < y1; ++y) rows[y - y0] = rgb.data() + y * row_bytes;
    jpeg_write_scanlines(&cinfo, rows, y1 - y0);
  }
  jpeg_finish_compress(&cinfo);
  return true;
}

}  // namespace talvoro
