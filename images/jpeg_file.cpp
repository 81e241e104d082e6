#include "images/jpeg_file.h"

#include <cstdio>
// jpeglib.h wants size_t and FILE declared before it.
#include <jpeglib.h>
#include <jerror.h>

#include <csetjmp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "values/errors.h"
#include "images/file_text.h"
#include "images/file_rows.h"
#include "images/read_warnings.h"

namespace quiltora::cli {

namespace fs = std::filesystem;

namespace {

// The library reports an error by calling back, and the call must not
// return: it jumps back to the function that armed `jump`, which returns
// false. Every function that arms it holds nothing that needs destroying
// while the library runs; C++ exceptions never cross the library's frames.
// Its warnings are kept, not printed: the first that means damage is the
// reason a read fails.
struct Said {
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX] = {};
  char damage[JMSG_LENGTH_MAX] = {};
  bool damaged = false;
};

Said& saidOf(j_common_ptr c) { return *static_cast<Said*>(c->client_data); }

[[noreturn]] void onError(j_common_ptr c) {
  c->err->format_message(c, saidOf(c).text);
  std::longjmp(saidOf(c).jump, 1);
}

// A decoder's warning that means pixels were lost: data missing (the file
// cut short, a segment ended early) or corrupt. Stray bytes between
// segments lose nothing, nor does anything else it warns about (an unknown
// JFIF revision, an odd progression).
bool isDamage(std::string_view text) {
  return text.find("extraneous bytes") == std::string_view::npos &&
         (text.find("Premature end") != std::string_view::npos || text.find("premature end") != std::string_view::npos ||
          text.find("Corrupt JPEG data") != std::string_view::npos);
}

void onMessage(j_common_ptr c, int level) {
  if (level >= 0) return;  // tracing
  ++c->err->num_warnings;
  Said& said = saidOf(c);
  if (said.damaged) return;
  char text[JMSG_LENGTH_MAX] = {};
  c->err->format_message(c, text);
  if (!isDamage(text)) return;
  std::memcpy(said.damage, text, sizeof text);
  said.damaged = true;
}

void printNothing(j_common_ptr) {}

void quietErrors(jpeg_error_mgr& errors) {
  jpeg_std_error(&errors);
  errors.error_exit = onError;
  errors.emit_message = onMessage;
  errors.output_message = printNothing;
}

struct Decoder {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  bool made = false;
  ~Decoder() {
    if (made) jpeg_destroy_decompress(&info);
  }
};

constexpr int APP1 = JPEG_APP0 + 1;

bool readHeader(Decoder& d, Said& said, std::FILE* file) {
  if (setjmp(said.jump)) return false;
  jpeg_create_decompress(&d.info);
  d.made = true;
  jpeg_stdio_src(&d.info, file);
  // EXIF (and XMP) segments, for the orientation.
  jpeg_save_markers(&d.info, APP1, 0xFFFF);
  jpeg_read_header(&d.info, TRUE);
  return true;
}

bool startDecoding(Decoder& d, Said& said) {
  if (setjmp(said.jump)) return false;
  jpeg_start_decompress(&d.info);
  return true;
}

bool readRow(Decoder& d, Said& said, unsigned char* row) {
  if (setjmp(said.jump)) return false;
  JSAMPROW rows[1] = {row};
  // The file is read whole as needed (the source never suspends), so a
  // row always comes.
  if (jpeg_read_scanlines(&d.info, rows, 1) == 1) return true;
  std::snprintf(said.text, sizeof said.text, "the decoder gave no row");
  return false;
}

bool finishDecoding(Decoder& d, Said& said) {
  if (setjmp(said.jump)) return false;
  jpeg_finish_decompress(&d.info);
  return true;
}

uint32_t bytesAt(const unsigned char* p, int count, bool little) {
  uint32_t v = 0;
  for (int i = 0; i < count; ++i) v |= uint32_t{p[i]} << (8 * (little ? i : count - 1 - i));
  return v;
}

// The orientation an EXIF segment gives (tag 0x0112 of its first directory),
// 1 without one; every offset is checked against the segment. -1 when an XMP
// packet speaks of an orientation, which the module of more formats reads.
int orientationOf(const jpeg_decompress_struct& info) {
  static constexpr char EXIF[] = "Exif\0";  // and the array's own 0
  static constexpr std::string_view XMP = "http://ns.adobe.com/xap/1.0/";
  for (jpeg_saved_marker_ptr m = info.marker_list; m; m = m->next) {
    if (m->marker != APP1) continue;
    const std::string_view data(reinterpret_cast<const char*>(m->data), m->data_length);
    if (data.substr(0, XMP.size()) == XMP) {
      if (data.find("Orientation") != std::string_view::npos) return -1;
      continue;
    }
    if (m->data_length < 6 + 8 || std::memcmp(m->data, EXIF, 6) != 0) continue;
    const unsigned char* tiff = m->data + 6;
    const size_t size = m->data_length - 6;
    const bool little = tiff[0] == 'I' && tiff[1] == 'I';
    if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
    if (bytesAt(tiff + 2, 2, little) != 42) return 1;
    const uint64_t ifd = bytesAt(tiff + 4, 4, little);
    if (ifd + 2 > size) return 1;
    const uint32_t entries = bytesAt(tiff + ifd, 2, little);
    for (uint32_t i = 0; i < entries; ++i) {
      const uint64_t at = ifd + 2 + 12 * uint64_t{i};
      if (at + 12 > size) break;
      if (bytesAt(tiff + at, 2, little) != 0x0112) continue;
      const uint32_t type = bytesAt(tiff + at + 2, 2, little);
      if (type == 3) return static_cast<int>(bytesAt(tiff + at + 8, 2, little));  // SHORT
      if (type == 4) return static_cast<int>(bytesAt(tiff + at + 8, 4, little) & 0xFFFF);  // LONG
      return 1;
    }
    return 1;
  }
  return 1;
}

// The image over black, as the file keeps no alpha: what goes to the
// library, a JPEG's buffer at a time, to `sink`.
struct Destination {
  jpeg_destination_mgr manager;  // first: the library's pointer to it is this
  const std::function<bool(const unsigned char*, size_t)>* sink;
  std::exception_ptr error;  // what the sink threw, thrown again once out of the library
  unsigned char* buffer;
  size_t size;
};
static_assert(std::is_standard_layout_v<Destination>);

Destination& destinationOf(j_compress_ptr c) { return *reinterpret_cast<Destination*>(c->dest); }

// The bytes handed on; a refusal (or what the sink threw) ends the encoding
// through the library's error, once the exception is kept.
void handOn(j_compress_ptr c, size_t count) {
  Destination& d = destinationOf(c);
  bool taken = false;
  try {
    taken = (*d.sink)(d.buffer, count);
  } catch (...) {
    d.error = std::current_exception();
  }
  if (!taken) {
    c->err->msg_code = JERR_FILE_WRITE;
    c->err->error_exit(reinterpret_cast<j_common_ptr>(c));
  }
}

void startDestination(j_compress_ptr c) {
  Destination& d = destinationOf(c);
  d.manager.next_output_byte = d.buffer;
  d.manager.free_in_buffer = d.size;
}

boolean emptyDestination(j_compress_ptr c) {
  handOn(c, destinationOf(c).size);
  startDestination(c);
  return TRUE;
}

void endDestination(j_compress_ptr c) {
  const Destination& d = destinationOf(c);
  if (const size_t count = d.size - d.manager.free_in_buffer; count > 0) handOn(c, count);
}

struct Encoder {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  bool made = false;
  ~Encoder() {
    if (made) jpeg_destroy_compress(&info);
  }
};

// The quality the command has always written JPEG with; chroma is halved
// across and down (the library's default sampling).
constexpr int QUALITY = 98;

bool startEncoding(Encoder& e, Said& said, Destination& d, const Image& image) {
  if (setjmp(said.jump)) return false;
  jpeg_create_compress(&e.info);
  e.made = true;
  e.info.dest = &d.manager;
  e.info.image_width = static_cast<JDIMENSION>(image.width);
  e.info.image_height = static_cast<JDIMENSION>(image.height);
  e.info.input_components = 3;
  e.info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&e.info);
  jpeg_set_quality(&e.info, QUALITY, TRUE);
  jpeg_start_compress(&e.info, TRUE);
  return true;
}

bool writeRows(Encoder& e, Said& said, const unsigned char* rows, size_t rowBytes, int32_t count) {
  if (setjmp(said.jump)) return false;
  for (int32_t y = 0; y < count; ++y) {
    JSAMPROW row[1] = {const_cast<unsigned char*>(rows + static_cast<size_t>(y) * rowBytes)};
    jpeg_write_scanlines(&e.info, row, 1);
  }
  return true;
}

bool finishEncoding(Encoder& e, Said& said) {
  if (setjmp(said.jump)) return false;
  jpeg_finish_compress(&e.info);
  return true;
}

}  // namespace

bool isJpegFile(const fs::path& file) { return fileStart(file, 3) == "\xFF\xD8\xFF"; }

std::optional<ImageRead> readJpeg(const fs::path& file, const std::string& name, const ReadOptions& options) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rbe"), &std::fclose);
  if (!in) throw Failure("cannot read " + name + ": " + std::strerror(errno));
  Said said;
  Decoder d;
  quietErrors(d.errors);
  d.info.err = &d.errors;
  d.info.client_data = &said;
  auto failed = [&](const char* reason) {
    return Failure("cannot read " + name + ": the file is damaged or cut short (" + std::string(reason) + ")");
  };
  // A header the decoder refuses is cut short, damaged, or of a kind it
  // does not read (12-bit or lossless coding).
  if (!readHeader(d, said, in.get())) {
    if (said.damaged) throw failed(said.damage);
    throw Failure("cannot read " + name + ": the JPEG decoder cannot read its header (" + std::string(said.text) + ")");
  }
  if (said.damaged) throw failed(said.damage);
  jpeg_decompress_struct& info = d.info;
  const bool grey = info.jpeg_color_space == JCS_GRAYSCALE && info.num_components == 1;
  const bool colour = (info.jpeg_color_space == JCS_YCbCr || info.jpeg_color_space == JCS_RGB) && info.num_components == 3;
  const int orientation = orientationOf(info);
  if ((!grey && !colour) || info.data_precision != 8 || orientation < 0) return std::nullopt;
  info.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  // Checked before anything is decoded: a progressive file's coefficients
  // are all made as decoding starts.
  checkImageSize(info.image_width, info.image_height, DEPTH_8, name);
  checkPixelBudget(info.image_width, info.image_height, options.maxPixels, name);
  if (!startDecoding(d, said)) throw failed(said.text);
  if (said.damaged) throw failed(said.damage);
  const int channels = info.output_components;
  if (info.output_width != info.image_width || info.output_height != info.image_height || (channels != 1 && channels != 3))
    throw Failure("cannot read " + name + ": the file is damaged (the decoder gives rows of another size)");
  std::vector<unsigned char> row(static_cast<size_t>(info.output_width) * static_cast<size_t>(channels));
  std::optional<Raster> image;
  for (JDIMENSION y = 0; y < info.output_height; ++y) {
    if (!readRow(d, said, row.data())) throw failed(said.text);
    if (said.damaged) throw failed(said.damage);
    // Made once the first row has come: a header that lies fails first.
    if (!image) image = Raster::make(info.output_width, info.output_height, DEPTH_8, name);
    Pixel8* out = image->view().row<Pixel8>(static_cast<int32_t>(y));
    const unsigned char* s = row.data();
    for (JDIMENSION x = 0; x < info.output_width; ++x, s += channels)
      out[x] = {255, s[0], s[channels == 3 ? 1 : 0], s[channels == 3 ? 2 : 0]};
  }
  if (!finishDecoding(d, said)) throw failed(said.text);
  if (said.damaged) throw failed(said.damage);
  if (!image) image = Raster::make(info.output_width, info.output_height, DEPTH_8, name);
  ImageRead read{std::move(*image), {}};
  if (orientation >= 2 && orientation <= 8) {
    if (options.autoOrient) read.image = upright(read.image, orientation, name);
    else read.warnings.push_back(orientationWarning(name, orientation));
  }
  return read;
}

void encodeJpeg(const Image& image, const std::function<bool(const unsigned char*, size_t)>& sink,
                const std::string& name) {
  Said said;
  Encoder e;
  quietErrors(e.errors);
  e.info.err = &e.errors;
  e.info.client_data = &said;
  std::vector<unsigned char> buffer(size_t{1} << 16);
  Destination d{{}, &sink, {}, buffer.data(), buffer.size()};
  d.manager.init_destination = startDestination;
  d.manager.empty_output_buffer = emptyDestination;
  d.manager.term_destination = endDestination;
  auto failed = [&] {
    if (d.error) std::rethrow_exception(d.error);
    return Failure("cannot write " + name + ": " + std::string(said.text));
  };
  if (!startEncoding(e, said, d, image)) throw failed();
  const size_t rowBytes = static_cast<size_t>(image.width) * 3;
  encodeImageRows(image, FileType::U8, true, 3, 0, [&](const auto* rows, int32_t, int32_t count) {
    using T = std::remove_cv_t<std::remove_pointer_t<decltype(rows)>>;
    if constexpr (std::is_same_v<T, uint8_t>) {
      if (!writeRows(e, said, rows, rowBytes, count)) throw failed();
    } else {
      throw Failure("cannot write " + name + ": JPEG keeps 8 bits a channel");
    }
  });
  if (!finishEncoding(e, said)) throw failed();
}

}  // namespace quiltora::cli
