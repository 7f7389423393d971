/*
 * Draws test pictures, encodes and decodes them through TurboJPEG, and hands JPEG bytes to
 * exiftool and ImageMagick for a second opinion. The tool-based functions share one path: write
 * the bytes to a file in the caller's directory, start the program through `RunTool`, then take
 * the answer from its stdout or from the rewritten file. Each uses its own file name, so different
 * functions can share a directory. Failures surface as `std::runtime_error` with the library's or
 * the tool's own message where there is one.
 */
#include "PhotoFixtures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <turbojpeg.h>

#include <sstream>
#include <stdexcept>

// POSIX leaves the declaration of this variable to the program; `RunTool` passes it on so that the
// child gets this process's environment.
extern char** environ;

namespace Photo::testing {

namespace {

using rtl::testing::ReadFile;
using rtl::testing::TTempDir;
using rtl::testing::WriteFile;

// Frees a TurboJPEG handle when the scope ends.
struct THandle {
  tjhandle FHandle;
  ~THandle() { tjDestroy(FHandle); }
};

// A binary PPM (P6) or PGM (P5), as ImageMagick writes them.
TImage ReadNetpbm(const std::string& ABytes) {
  std::istringstream In(ABytes);
  std::string Magic;
  int MaxValue = 0;
  TImage Image;
  In >> Magic >> Image.Width >> Image.Height >> MaxValue;
  // Exactly one whitespace byte parts the header from the samples. Skipping more with `std::ws`
  // would swallow leading samples whose values happen to be whitespace, such as 10 or 32.
  In.get();
  // A maximum of 255 means one byte per sample; a larger one would mean two, which the size
  // computed below doesn't allow for.
  if ((Magic != "P6" && Magic != "P5") || MaxValue != 255)
    throw std::runtime_error("not an 8-bit PPM or PGM: " + ABytes.substr(0, 20));
  Image.Channels = Magic == "P6" ? 3 : 1;
  Image.Pixels.resize(static_cast<std::size_t>(Image.Width) * Image.Height * Image.Channels);
  In.read(reinterpret_cast<char*>(Image.Pixels.data()),
          static_cast<std::streamsize>(Image.Pixels.size()));
  // A read that ends early sets the stream's fail bit; bytes beyond the last pixel are ignored.
  if (!In) throw std::runtime_error("PPM cut short");
  return Image;
}

}  // namespace

std::vector<int> TImage::At(int AX, int AY) const {
  // The coordinates are not range-checked. In an RGB picture 40 wide, (2, 1) starts at byte (1 *
  // 40 + 2) * 3 = 126.
  const unsigned char* P = Pixels.data() + (static_cast<std::size_t>(AY) * Width + AX) * Channels;
  if (Channels == 1) return {P[0], P[0], P[0]};
  return {P[0], P[1], P[2]};
}

TImage Quadrants(int AWidth, int AHeight) {
  TImage Image{AWidth, AHeight, 3, {}};
  Image.Pixels.resize(static_cast<std::size_t>(AWidth) * AHeight * 3);
  for (int Y = 0; Y < AHeight; ++Y) {
    for (int X = 0; X < AWidth; ++X) {
      // With an odd side the middle column or row belongs to the right or bottom half: at width 5,
      // columns 2 to 4 are right.
      const bool Right = X >= AWidth / 2, Bottom = Y >= AHeight / 2;
      // The shade runs over the full width and doesn't restart at the middle: at width 100 it is 0
      // at column 0, 20 at column 50 and 39 at column 99.
      const int Shade = 40 * X / AWidth;  // a gradient of up to 40 levels across
      int R = 0, G = 0, B = 0;
      if (!Right && !Bottom) R = 255;
      if (Right && !Bottom) G = 255;
      if (!Right && Bottom) B = 255;
      if (Right && Bottom) R = G = B = 255;
      unsigned char* P = Image.Pixels.data() + (static_cast<std::size_t>(Y) * AWidth + X) * 3;
      // Full channels fall from 255 and empty ones rise from 0, so neither leaves the range of a
      // byte: shade 10 in the red quadrant gives (245, 10, 10).
      P[0] = static_cast<unsigned char>(R > 0 ? R - Shade : Shade);
      P[1] = static_cast<unsigned char>(G > 0 ? G - Shade : Shade);
      P[2] = static_cast<unsigned char>(B > 0 ? B - Shade : Shade);
    }
  }
  return Image;
}

std::string Encode(const TImage& AImage, int AQuality, bool AProgressive) {
  THandle Compressor{tjInitCompress()};
  unsigned char* Buffer = nullptr;
  unsigned long Size = 0;
  const bool Gray = AImage.Channels == 1;
  // The null `Buffer` lets TurboJPEG allocate the output, which must then go back through `tjFree`
  // on both paths. The pitch of 0 means rows without padding, as `TImage` holds them.
  if (tjCompress2(Compressor.FHandle, AImage.Pixels.data(), AImage.Width, 0, AImage.Height,
                  Gray ? TJPF_GRAY : TJPF_RGB, &Buffer, &Size, Gray ? TJSAMP_GRAY : TJSAMP_420,
                  AQuality, AProgressive ? TJFLAG_PROGRESSIVE : 0) != 0) {
    tjFree(Buffer);
    throw std::runtime_error(tjGetErrorStr2(Compressor.FHandle));
  }
  std::string Jpeg(reinterpret_cast<const char*>(Buffer), Size);
  tjFree(Buffer);
  return Jpeg;
}

TImage Decode(const std::string& AJpeg) {
  THandle Decompressor{tjInitDecompress()};
  const auto* Data = reinterpret_cast<const unsigned char*>(AJpeg.data());
  int Width = 0, Height = 0, Sampling = 0, Colorspace = 0;
  if (tjDecompressHeader3(Decompressor.FHandle, Data, AJpeg.size(), &Width, &Height, &Sampling,
                          &Colorspace) != 0)
    throw std::runtime_error(tjGetErrorStr2(Decompressor.FHandle));
  const bool Gray = Colorspace == TJCS_GRAY;
  TImage Image{Width, Height, Gray ? 1 : 3, {}};
  Image.Pixels.resize(static_cast<std::size_t>(Width) * Height * Image.Channels);
  // A mere warning about corrupt data also returns non-zero, so this decode throws where the
  // thumbnail maker's own carries on.
  if (tjDecompress2(Decompressor.FHandle, Data, AJpeg.size(), Image.Pixels.data(), Width, 0, Height,
                    Gray ? TJPF_GRAY : TJPF_RGB, 0) != 0)
    throw std::runtime_error(tjGetErrorStr2(Decompressor.FHandle));
  return Image;
}

std::string RunTool(const std::vector<std::string>& AArgs) {
  const TTempDir Dir;
  // Files rather than pipes take the output, so a tool that writes a lot to both streams can't
  // block while this process waits for it to exit.
  const std::string Out = Dir.File("stdout"), Err = Dir.File("stderr");
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  // A tool that tries to read stdin meets end of file at once instead of waiting for input.
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, 1, Out.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&Actions, 2, Err.c_str(), O_WRONLY | O_CREAT, 0600);
  std::vector<char*> Argv;
  // The pointers borrow from `AArgs`, which outlives the spawn; the cast only satisfies the
  // signature, as `posix_spawn` doesn't change the strings.
  for (const std::string& Arg : AArgs) Argv.push_back(const_cast<char*>(Arg.c_str()));
  Argv.push_back(nullptr);
  pid_t Pid = -1;
  // There is no search of `PATH`, so the first argument must be a path to the program. Errors come
  // back as the return value, not in `errno`.
  const int Spawned = posix_spawn(&Pid, Argv[0], &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  if (Spawned != 0) throw std::runtime_error("cannot start " + AArgs[0]);
  int Status = 0;
  // A signal may interrupt the wait before the child has ended, so it is taken up again.
  while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal counts as failure, as does any non-zero exit status.
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
    throw std::runtime_error(AArgs[0] + " failed: " + ReadFile(Err));
  return ReadFile(Out);
}

std::string WithCameraMetadata(const std::string& AJpeg, int AOrientation, const TTempDir& ADir) {
  const std::string Path = ADir.File("camera.jpg");
  WriteFile(Path, AJpeg);
  // A Canon maker note: one big-endian IFD entry, tag 0x000C (serial number), LONG 987654321.
  WriteFile(ADir.File("makernote.bin"),
            std::string("\0\x01\0\x0C\0\x04\0\0\0\x01\x3A\xDE\x68\xB1\0\0\0\0", 18));
  // `-overwrite_original` keeps exiftool from leaving a backup copy beside the photo, and `<=`
  // takes a tag's value from a file's contents. The two serial numbers differ, so a reader can
  // tell which one it found.
  std::vector<std::string> Args = {EXIFTOOL,
                                   "-q",
                                   "-overwrite_original",
                                   "-ExifIFD:ExifVersion=0232",
                                   "-Make=Canon",
                                   "-Model=Canon EOS 5D",
                                   "-ExifIFD:SerialNumber=123456789",
                                   "-MakerNotes<=" + ADir.File("makernote.bin"),
                                   "-GPSLatitude=48.8584",
                                   "-GPSLatitudeRef=N",
                                   "-GPSLongitude=2.2945",
                                   "-GPSLongitudeRef=E",
                                   "-XMP-dc:Creator=Alice Example",
                                   "-IPTC:By-line=Alice Example",
                                   "-Comment=taken at home"};
  // The `#` makes exiftool take the raw number; without it, it would expect the printed wording of
  // the orientation.
  if (AOrientation != 0) Args.push_back("-IFD0:Orientation#=" + std::to_string(AOrientation));
  Args.push_back(Path);
  RunTool(Args);
  return ReadFile(Path);
}

std::map<std::string, std::string> ExifTags(const std::string& AJpeg, const TTempDir& ADir) {
  const std::string Path = ADir.File("judged.jpg");
  WriteFile(Path, AJpeg);
  std::map<std::string, std::string> Tags;
  // `-s` prints tag names instead of descriptions and `-n` raw values, which gives keys and values
  // fit for comparison; the doubled `-q` silences warnings too.
  std::istringstream Lines(RunTool({EXIFTOOL, "-G1", "-a", "-s", "-n", "-q", "-q", Path}));
  for (std::string Line; std::getline(Lines, Line);) {
    // "[Group]   Tag   : value"
    const auto Close = Line.find(']'), Colon = Line.find(" : ");
    if (Line.empty() || Line[0] != '[' || Close == std::string::npos || Colon == std::string::npos)
      continue;
    const std::string Group = Line.substr(1, Close - 1);
    // These groups describe the temporary file and the tool, not the photo.
    if (Group == "System" || Group == "ExifTool") continue;
    std::string Tag = Line.substr(Close + 1, Colon - Close - 1);
    Tag.erase(0, Tag.find_first_not_of(' '));
    Tag.erase(Tag.find_last_not_of(' ') + 1);
    // "[IFD0]  Make  : Canon" becomes "IFD0:Make" with the value "Canon". The split is at the
    // first " : ", so a value may contain another; when a group repeats a tag, the last one stays.
    Tags[Group + ":" + Tag] = Line.substr(Colon + 3);
  }
  return Tags;
}

std::string ExifTable(const std::string& AJpeg, const TTempDir& ADir) {
  const std::string Path = ADir.File("table.jpg");
  WriteFile(Path, AJpeg);
  // The text is returned unparsed, so exiftool itself leaves out the groups that `ExifTags`
  // filters by hand.
  return RunTool({EXIFTOOL, "-G1", "-a", "-q", "-q", "--System:all", "--ExifTool:all", Path});
}

TImage ImageMagickUpright(const std::string& AJpeg, int AWidth, const TTempDir& ADir) {
  const std::string Path = ADir.File("shown.jpg");
  WriteFile(Path, AJpeg);
  // ImageMagick applies operations in order, so turning first makes `AWidth` the upright width: a
  // 400 x 300 photo stored under orientation 6 becomes 300 x 400, and a width of 150 then gives
  // 150 x 200.
  std::vector<std::string> Args = {IMAGEMAGICK_CONVERT, Path, "-auto-orient"};
  if (AWidth != 0) {
    Args.push_back("-resize");
    Args.push_back(std::to_string(AWidth) + "x");
  }
  Args.push_back("-strip");  // no comment in the PPM header
  Args.push_back("ppm:-");
  return ReadNetpbm(RunTool(Args));
}

}  // namespace Photo::testing
