#include "images/exr_file.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfOutputFile.h>

#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "values/errors.h"
#include "images/file_rows.h"

namespace quiltora::cli {

namespace {

// The file in memory: the library writes its rows, then seeks back to the
// table of where each block of rows begins.
class MemoryStream : public Imf::OStream {
 public:
  explicit MemoryStream(const std::string& name) : Imf::OStream(name.c_str()) {}
  void write(const char c[], int n) override {
    const size_t end = at_ + static_cast<size_t>(n);
    if (end > bytes_.size()) bytes_.resize(end);
    std::memcpy(bytes_.data() + at_, c, static_cast<size_t>(n));
    at_ = end;
  }
  uint64_t tellp() override { return at_; }
  void seekp(uint64_t pos) override { at_ = static_cast<size_t>(pos); }
  const std::vector<unsigned char>& bytes() const { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
  size_t at_ = 0;
};

}  // namespace

void encodeExr(const Image& image, int32_t originX, int32_t originY,
               const std::function<bool(const unsigned char*, size_t)>& sink, const std::string& name) {
  MemoryStream stream(name);
  try {
    const Imath::Box2i window(Imath::V2i(originX, originY),
                              Imath::V2i(originX + image.width - 1, originY + image.height - 1));
    Imf::Header header(window, window);
    header.compression() = Imf::ZIP_COMPRESSION;
    for (const char* channel : {"R", "G", "B", "A"}) header.channels().insert(channel, Imf::Channel(Imf::FLOAT));
    // No threads of the library's own: a render's workers share the cores.
    Imf::OutputFile out(stream, header, 0);
    constexpr size_t PIXEL = 4 * sizeof(float);
    const size_t rowBytes = static_cast<size_t>(image.width) * PIXEL;
    encodeImageRows(image, FileType::FLOAT, true, 4, 0, [&](const auto* rows, int32_t y0, int32_t count) {
      // The library finds pixel (x, y) of the data window at base + x * PIXEL
      // + y * rowBytes: the base is where (0, 0) would be.
      const auto* first = reinterpret_cast<const char*>(rows);
      const intptr_t base = reinterpret_cast<intptr_t>(first) - static_cast<intptr_t>(originX) * static_cast<intptr_t>(PIXEL) -
                            static_cast<intptr_t>(originY + y0) * static_cast<intptr_t>(rowBytes);
      Imf::FrameBuffer frame;
      int offset = 0;
      for (const char* channel : {"R", "G", "B", "A"}) {
        frame.insert(channel, Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(base + offset), PIXEL, rowBytes));
        offset += static_cast<int>(sizeof(float));
      }
      out.setFrameBuffer(frame);
      out.writePixels(count);
    });
  } catch (const Failure&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw Failure("cannot write " + name + ": out of memory");
  } catch (const std::exception& e) {
    throw Failure("cannot write " + name + ": " + e.what());
  }
  if (!sink(stream.bytes().data(), stream.bytes().size())) throw Failure("cannot write " + name + ": the encoded file could not be kept");
}

}  // namespace quiltora::cli
