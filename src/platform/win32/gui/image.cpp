// Image decoding and PNG encoding through the Windows Imaging Component.
#include "platform/image.hpp"
#include "platform/win32/gui/native.hpp"

#include <objbase.h>
#include <wincodec.h>

#include <stdexcept>

namespace vireon::platform {
namespace {

// COM for the calling thread as long as the object lives; a thread that has it already keeps its
// own apartment.
class ComScope {
 public:
  // A thread already in a single-threaded apartment gives RPC_E_CHANGED_MODE here; that is kept,
  // not thrown, since COM is usable there all the same.
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    // S_OK and S_FALSE both count as an initialization and need their match; after a failure there
    // is nothing to undo.
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT hr_;
};

// Owns one COM reference and releases it at scope end, also when check() throws. put() hands out
// the raw address for an out parameter without releasing an earlier pointer, so it is meant for a
// Ref that is still empty. Copying is barred because two owners would release the same reference
// twice.
template <class T>
class Ref {
 public:
  Ref() = default;
  ~Ref() {
    if (p_ != nullptr) p_->Release();
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T** put() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

// Turns a failed HRESULT into an exception, so callers can chain steps without testing each;
// success codes other than S_OK pass. E_FAIL, for example, ends the message with " (0x80004005)".
void check(HRESULT hr, const char* what) {
  if (FAILED(hr)) {
    char code[16];
    wsprintfA(code, "%08lX", static_cast<unsigned long>(hr));
    throw std::runtime_error(std::string(what) + " (0x" + code + ")");
  }
}

void make_factory(Ref<IWICImagingFactory>& factory) {
  check(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                         reinterpret_cast<void**>(factory.put())),
        "icon image reader unavailable");
}

}  // namespace

RgbaImage decode_image(std::string_view bytes, ImageFormat format) {
  // Declared before the Refs so that it is destroyed after them: interfaces must be released
  // before COM is shut down on the thread.
  ComScope com;
  Ref<IWICImagingFactory> factory;
  make_factory(factory);
  Ref<IWICStream> stream;
  check(factory->CreateStream(stream.put()), "icon image reader unavailable");
  // The stream reads the caller's bytes in place, without a copy; they have to stay valid until
  // the last read below. The const_cast only satisfies the signature.
  check(stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                                     static_cast<DWORD>(bytes.size())),
        "icon image cannot be decoded");
  const GUID& container = format == ImageFormat::png ? GUID_ContainerFormatPng : GUID_ContainerFormatIco;
  Ref<IWICBitmapDecoder> decoder;
  check(factory->CreateDecoder(container, nullptr, decoder.put()), "icon image reader unavailable");
  check(decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand), "icon image cannot be decoded");
  Ref<IWICBitmapFrameDecode> frame;
  // Only the first frame is used, so an icon file holding several sizes yields the one stored
  // first.
  check(decoder->GetFrame(0, frame.put()), "icon image cannot be decoded");
  Ref<IWICBitmapSource> converted;
  // Straight (not premultiplied) alpha, blue first in memory.
  check(WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, frame.get(), converted.put()),
        "icon image cannot be decoded");
  UINT width = 0;
  UINT height = 0;
  check(converted->GetSize(&width, &height), "icon image cannot be decoded");
  // The limit of 16384 per side also keeps the sums below in range: a row is at most 65536 bytes
  // and the whole buffer 2^30, which fits a UINT.
  if (width == 0 || height == 0 || width > (1U << 14) || height > (1U << 14))
    throw std::runtime_error("icon image cannot be decoded: unusable size");
  RgbaImage img;
  img.width = static_cast<int>(width);
  img.height = static_cast<int>(height);
  img.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  check(converted->CopyPixels(nullptr, width * 4, static_cast<UINT>(img.pixels.size()), img.pixels.data()),
        "icon image cannot be decoded");
  // Swapping bytes 0 and 2 of each pixel turns blue-first order into RGBA; green and alpha stay in
  // place.
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) std::swap(img.pixels[i], img.pixels[i + 2]);
  return img;
}

std::string encode_png(const RgbaImage& img) {
  if (img.width <= 0 || img.height <= 0 ||
      img.pixels.size() != static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 4)
    throw std::runtime_error("tray image: pixel data does not match its size");
  ComScope com;
  Ref<IWICImagingFactory> factory;
  make_factory(factory);
  Ref<IStream> stream;
  // TRUE lets the stream free its memory block on its last release, which is why the result is
  // copied into a string before returning.
  check(CreateStreamOnHGlobal(nullptr, TRUE, stream.put()), "tray image: no memory stream");
  Ref<IWICBitmapEncoder> encoder;
  check(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.put()), "tray image: no PNG writer");
  check(encoder->Initialize(stream.get(), WICBitmapEncoderNoCache), "tray image: encoding failed");
  Ref<IWICBitmapFrameEncode> frame;
  check(encoder->CreateNewFrame(frame.put(), nullptr), "tray image: encoding failed");
  check(frame->Initialize(nullptr), "tray image: encoding failed");
  check(frame->SetSize(static_cast<UINT>(img.width), static_cast<UINT>(img.height)),
        "tray image: encoding failed");
  // SetPixelFormat may replace this with the nearest format the encoder supports, so it is
  // compared again afterwards; writing BGRA bytes under another format would garble the image.
  WICPixelFormatGUID pixel_format = GUID_WICPixelFormat32bppBGRA;
  check(frame->SetPixelFormat(&pixel_format), "tray image: encoding failed");
  if (pixel_format != GUID_WICPixelFormat32bppBGRA)
    throw std::runtime_error("tray image: no 32-bit PNG writer");
  // The input is const, so the swap to blue-first order works on a copy.
  std::vector<std::uint8_t> bgra = img.pixels;
  for (std::size_t i = 0; i < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
  check(frame->WritePixels(static_cast<UINT>(img.height), static_cast<UINT>(img.width) * 4,
                           static_cast<UINT>(bgra.size()), bgra.data()),
        "tray image: encoding failed");
  // The frame has to be committed before the encoder, which then completes the file in the stream.
  check(frame->Commit(), "tray image: encoding failed");
  check(encoder->Commit(), "tray image: encoding failed");
  HGLOBAL memory = nullptr;
  check(GetHGlobalFromStream(stream.get(), &memory), "tray image: encoding failed");
  // The memory block can be larger than what was written; the stream's own size gives the exact
  // length of the PNG.
  STATSTG stat{};
  check(stream->Stat(&stat, STATFLAG_NONAME), "tray image: encoding failed");
  const auto* data = static_cast<const char*>(GlobalLock(memory));
  if (data == nullptr) throw std::runtime_error("tray image: encoding failed");
  std::string png(data, static_cast<std::size_t>(stat.cbSize.QuadPart));
  GlobalUnlock(memory);
  return png;
}

}  // namespace vireon::platform
