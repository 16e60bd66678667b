/*
 * Writes an RGB24 frame as a JPEG through a temporary file beside the target, so a failed encode
 * leaves the target untouched. WriteJpeg checks its input, lets EncodeJpeg compress into the
 * temporary, flushes it to disk and only then places it. A libjpeg error jumps back into
 * EncodeJpeg, which returns false with the message text.
 */
#include "outside/media/Media.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <jpeglib.h>
}

namespace media {

namespace {

// mgr must stay the first member, since OnJpegError casts the pointer to it back to the whole
// struct.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

// libjpeg requires that this handler not return, so it saves the text and jumps to the setjmp
// point.
void OnJpegError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->text);
  std::longjmp(err->jump, 1);
}

void OnJpegMessage(j_common_ptr) {}

// Plain C-style on purpose: libjpeg reports errors by longjmp, which must not
// cross anything with a destructor.
bool EncodeJpeg(FILE* out, const uint8_t* pixels, int width, int height, int stride, int quality, char* message,
                size_t messageSize) {
  jpeg_compress_struct cinfo;
  JpegError err;
  // This fills in all the default handlers, so the two overrides must come after it.
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = &OnJpegError;
  err.mgr.output_message = &OnJpegMessage;
  err.text[0] = '\0';
  // Armed before jpeg_create_compress, which can already report an error.
  if (setjmp(err.jump)) {
    std::snprintf(message, messageSize, "%s", err.text);
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, out);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space and reset the quantization tables, so the colour space
  // is set before and the quality after.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // Rows start stride bytes apart, padding included: at width 100 and stride 320, row 2 starts
    // at byte 640 and 300 bytes of it are used.
    JSAMPROW row = const_cast<JSAMPROW>(pixels + static_cast<size_t>(cinfo.next_scanline) * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

}  // namespace

bool WriteJpeg(const VideoFrame& rgb, const std::filesystem::path& image, const SnapshotOptions& options,
               std::string* error) {
  if (rgb.format != PixelFormat::RGB24 || rgb.width <= 0 || rgb.height <= 0 || rgb.stride < rgb.width * 3 ||
      rgb.pixels.size() < static_cast<size_t>(rgb.stride) * rgb.height) {
    SetError(error, "not an RGB picture");
    return false;
  }
  if (image.empty() || !image.has_filename()) {
    SetError(error, "no image name");
    return false;
  }
  std::string temp = image.string() + ".part.XXXXXX";
  // mkstemp replaces the X's in place, so temp then holds the real name.
  int fd = mkstemp(temp.data());
  if (fd < 0) {
    SetError(error, "cannot create " + temp + ": " + std::strerror(errno));
    return false;
  }
  // mkstemp creates the file readable by its owner only.
  fchmod(fd, 0644);
  FILE* out = fdopen(fd, "wb");
  if (!out) {
    SetError(error, std::string("cannot write: ") + std::strerror(errno));
    // Without a stream the descriptor still belongs to this function; later fclose closes it.
    close(fd);
    unlink(temp.c_str());
    return false;
  }
  char message[JMSG_LENGTH_MAX + 1] = {};
  int quality = options.quality < 1 ? 1 : options.quality > 100 ? 100 : options.quality;
  bool ok = EncodeJpeg(out, rgb.pixels.data(), rgb.width, rgb.height, rgb.stride, quality, message, sizeof message);
  if (!ok) SetError(error, std::string("JPEG: ") + message);
  // fflush must come first, as fsync cannot see bytes still in the stdio buffer.
  if (ok && (std::fflush(out) != 0 || fsync(fd) != 0)) {
    SetError(error, std::string("cannot write: ") + std::strerror(errno));
    ok = false;
  }
  // Closes the stream even after a failure, but then keeps the earlier error text.
  if (std::fclose(out) != 0 && ok) {
    SetError(error, std::string("cannot write: ") + std::strerror(errno));
    ok = false;
  }
  if (ok) {
    if (options.place) {
      ok = options.place(temp, image);
      if (!ok) SetError(error, "not placed");
    } else if (std::rename(temp.c_str(), image.c_str()) != 0) {
      SetError(error, "cannot rename to " + image.string() + ": " + std::strerror(errno));
      ok = false;
    }
  }
  if (!ok) unlink(temp.c_str());
  return ok;
}

}  // namespace media
